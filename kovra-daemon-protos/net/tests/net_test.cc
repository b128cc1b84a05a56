// kovra.net on the wire, and NetServiceClient against a stand-in network daemon that answers with
// chosen bytes.
#include <string>

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include "kovra/daemon_protos/net_service.h"
#include "kovra/node.pb.h"
#include "kovra/rpc/codec.h"
#include "kovra/rpc/testing/loopback.h"
#include "kovra/rpc/server.h"
#include "kovra/rpc/testing/wire.h"

namespace kovra::net {
namespace {

using kovra::rpc::decode_as;
using kovra::rpc::encode;
using namespace kovra::rpc::testing;

TEST(NetWire, RequestsAsTheNodeAgentWritesThem) {
  GetNicRequest get;
  get.set_id("ab");
  // 0A is field 1 with wire type 2 (1 << 3 | 2), 02 is the length, and 61 62 are the two letters.
  EXPECT_EQ(hex(encode(get)), "0A 02 61 62");
  get.set_id("");
  EXPECT_EQ(hex(encode(get)), "0A 00") << "a set oneof member is written even when empty";

  // Fields at their default are not written, so a request with nothing set is zero bytes long and
  // still valid.
  EXPECT_EQ(encode(ListNicsRequest()), "");
  EXPECT_EQ(encode(GetLbBackendHealthRequest()), "");
  EXPECT_EQ(encode(GetLbDatapathStatusRequest()), "");
  EXPECT_EQ(encode(SetNicSecurityGroupsRequest()), "");
  EXPECT_EQ(encode(SetFloatingIpsRequest()), "");

  SetupBorderGatewayRequest border;
  border.set_enable(true);
  border.add_pool_prefixes("10.0.0.0/24");
  // 08 01 is field 1 as the varint true; 1A is field 3 with wire type 2 (3 << 3 | 2 = 26), and 0B
  // is the 11 characters of the prefix.
  EXPECT_EQ(encode(border), std::string("\x08\x01\x1a\x0b", 4) + "10.0.0.0/24");
}

// Equal bytes show that the two message types agree on the numbers and types of these fields. The
// VNI stays unset, so it adds nothing to the net form.
TEST(NetWire, NatGatewayRuleWithoutVniMatchesTheNodeForm) {
  NatGatewayRule net;
  net.set_network_id("net-1");
  net.add_public_ipv4("192.0.2.1");
  net.set_ipv4_subnet("10.0.0.0/24");
  kovra::node::NatGatewayRule node;
  node.set_network_id("net-1");
  node.add_public_ipv4("192.0.2.1");
  node.set_ipv4_subnet("10.0.0.0/24");
  EXPECT_EQ(encode(net), encode(node));
}

TEST(NetWire, ReplyDecoding) {
  // Number 15 arrives once as a varint and once as bytes, and both are skipped without harming the
  // id.
  auto nic = decode_as<Nic>(len_field(1, "n") + varint_field(15, 1) + len_field(15, "x"));
  ASSERT_TRUE(nic.has_value());
  EXPECT_EQ(nic->id(), "n");
  // Protobuf defines no wire types 6 and 7, so a decoder cannot know how many bytes to skip and
  // has to fail even on a field it would otherwise ignore.
  for (int wt : {6, 7}) {
    auto bad = decode_as<Nic>(len_field(1, "n") + key(15, wt));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "failed to decode Protobuf message: invalid wire type value: " + std::to_string(wt));
  }
  // The value needs 35 bits; a uint32 field keeps the low 32, which are 0x00000005.
  auto gw = decode_as<SetupBorderGatewayResponse>(varint_field(3, 0x700000005ull));
  ASSERT_TRUE(gw.has_value());
  EXPECT_EQ(gw->gateway_vni(), 5u);
  auto lbm = decode_as<LbBackendMemberRule>(len_field(16, "x") + varint_field(17, 1) + varint_field(20, 3));
  ASSERT_TRUE(lbm.has_value());
  EXPECT_EQ(encode(*lbm), varint_field(20, 3)) << "numbers 16 to 18 are not defined";
}

// A network daemon stand-in: ListNics answers a vNIC whose id is not UTF-8 (written through a
// bytes look-alike), GetNetwork answers OK without any message, GetNic answers NOT_FOUND.
class NetDaemonStandIn : public kovra::rpc::Router {
 public:
  NetDaemonStandIn() {
    // BytesValue writes its content as field 1, length-delimited, which is also how a nested
    // message in ListNicsResponse.nics looks. That lets the handler send vNIC bytes that a real
    // Nic would not be built with.
    add(kovra::rpc::UnaryMethod<ListNicsRequest, google::protobuf::BytesValue>{net_service::list_nics.path, "ListNics"},
        [](grpc::ServerContext&, const ListNicsRequest&, google::protobuf::BytesValue& resp) {
          // The byte 0xFF never occurs in UTF-8, so the id in field 1 is what fails.
          resp.set_value(len_field(1, "\xff") + len_field(9, "/sock"));
          return grpc::Status::OK;
        });
    // Registering the path as a two-way stream lets the handler end with OK without sending a
    // message.
    add(kovra::rpc::BidiMethod<GetNetworkRequest, Network>{net_service::get_network.path, "GetNetwork"},
        [](grpc::ServerContext&, kovra::rpc::Inbound<GetNetworkRequest>&, kovra::rpc::Outbound<Network>&) {
          return grpc::Status::OK;
        });
    add(net_service::get_nic, [](grpc::ServerContext&, const GetNicRequest& req, Nic&) {
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "no nic " + req.id());
    });
    add(net_service::set_floating_ips,
        [](grpc::ServerContext&, const SetFloatingIpsRequest& req, SetFloatingIpsResponse& resp) {
          resp.set_rules_applied(static_cast<std::uint32_t>(req.rules_size()));
          *resp.mutable_applied() = req.rules();
          return grpc::Status::OK;
        });
  }
};

TEST(NetClient, RepliesAreDecodedStrictly) {
  // The server is given a pointer to the daemon, so the daemon is declared first and, locals being
  // destroyed in reverse order, goes last.
  NetDaemonStandIn daemon;
  LoopbackServer server({&daemon});
  NetServiceClient client(server.channel());

  auto nics = client.list_nics(ListNicsRequest());
  ASSERT_FALSE(nics.has_value());
  // The daemon itself answered OK here; INTERNAL comes from the client failing to decode the
  // reply.
  EXPECT_EQ(nics.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(nics.error().error_message(),
            "failed to decode Protobuf message: Nic.id: ListNicsResponse.nics: invalid string value: data is not "
            "UTF-8 encoded");

  auto network = client.get_network(GetNetworkRequest());
  ASSERT_FALSE(network.has_value());
  EXPECT_EQ(network.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(network.error().error_message(), "Missing response message.");

  GetNicRequest get;
  get.set_id("nic-7");
  auto nic = client.get_nic(get);
  ASSERT_FALSE(nic.has_value());
  EXPECT_EQ(nic.error().error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(nic.error().error_message(), "no nic nic-7");

  SetFloatingIpsRequest fips;
  auto* rule = fips.add_rules();
  rule->set_nic_id("nic-1");
  // The value is above 2147483647, so a signed 32-bit field on either side would not bring it back
  // unchanged.
  rule->set_nat_vni(4000000000u);
  auto applied = client.set_floating_ips(fips);
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(applied->applied(0).nat_vni(), 4000000000u);

  auto missing = client.set_nat_gateways(SetNatGatewaysRequest());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

}  // namespace
}  // namespace kovra::net
