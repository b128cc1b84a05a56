/*
 * These tests pin down the JSON form of a VM configuration: the exact bytes written, what the
 * reader accepts and fills in, and what it refuses and with which message. One group works on the
 * plain ProtoConfig struct and another on the protobuf message, both against the same document
 * layout. Expected documents are compared as whole strings, so a change of key order, spacing or
 * escaping fails here.
 */
#include "kovra/vmm/store/config_doc.h"

#include <gtest/gtest.h>

#include <string>

namespace kovra::vmm {
namespace {

// Holds the awkward values on purpose: a negative boot mode, an initramfs that is present but
// empty, a non-ASCII path, and a second NIC with nothing set.
ProtoConfig full_config() {
  ProtoConfig c;
  c.vcpus = 4;
  c.memory_mb = 8192;
  c.boot_mode = -3;
  c.kernel = "/boot/vmlinuz";
  c.initramfs = "";
  c.cmdline = std::string("console=ttyS0 \"quoted\" back\\slash \x01\t\n", 38);
  c.disks = {{"vhost-user:/run/v/1.sock", true, false}, {"/img/ü.raw", false, true}};
  c.nics = {{"tap0", "52:54:00:12:34:56", std::nullopt}, {}};
  c.user_data = "#cloud-config\n";
  c.nested_virt = true;
  return c;
}

TEST(ConfigDoc, WritesEveryKeyInOrderCompactly) {
  ProtoConfig c;
  c.vcpus = 1;
  c.memory_mb = 512;
  // Unset optional fields are written as null and empty lists as [], so a document has all ten
  // top-level keys whatever is set.
  EXPECT_EQ(write_config_doc(c),
            R"({"vcpus":1,"memory_mb":512,"boot_mode":0,"kernel":null,"initramfs":null,"cmdline":null,)"
            R"("disks":[],"nics":[],"user_data":null,"nested_virt":false})");

  EXPECT_EQ(write_config_doc(full_config()),
            R"({"vcpus":4,"memory_mb":8192,"boot_mode":-3,"kernel":"/boot/vmlinuz","initramfs":"",)"
            R"("cmdline":"console=ttyS0 \"quoted\" back\\slash \u0001\t\n\u0000",)"
            R"("disks":[{"path":"vhost-user:/run/v/1.sock","readonly":true,"direct":false},)"
            R"({"path":"/img/ü.raw","readonly":false,"direct":true}],)"
            R"("nics":[{"tap":"tap0","mac":"52:54:00:12:34:56","vhost_socket":null},)"
            R"({"tap":null,"mac":null,"vhost_socket":null}],"user_data":"#cloud-config\n","nested_virt":true})");
}

TEST(ConfigDoc, RoundTripsByteForByte) {
  // The default configuration is the other extreme: zero numbers, empty lists and no optional
  // value.
  for (const ProtoConfig& c : {ProtoConfig{}, full_config()}) {
    std::string doc = write_config_doc(c);
    auto back = read_config_doc(doc);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c);
    // Equal structs alone would not show a change in the text; this makes sure that reading a
    // document and saving it again leaves its bytes alone.
    EXPECT_EQ(write_config_doc(*back), doc);
  }
}

TEST(ConfigDoc, AbsentKeysTakeTheirDefaults) {
  // Besides leaving keys out, the document has blanks around it and an unknown key with a nested
  // value, all of which the reader must accept.
  auto c = read_config_doc(
      R"( {"vcpus":2,"memory_mb":64,"disks":[{"path":"/d","readonly":false}],"nics":[{}],"future":{"x":[1,2.5e3,null]}} )");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->boot_mode, 0);
  EXPECT_FALSE(c->nested_virt);
  EXPECT_FALSE(c->kernel || c->initramfs || c->cmdline || c->user_data);
  ASSERT_EQ(c->disks.size(), 1u);
  EXPECT_FALSE(c->disks[0].direct);
  ASSERT_EQ(c->nics.size(), 1u);
  EXPECT_EQ(c->nics[0], ProtoNic{});
  // The unknown "future" key is read over and not kept, so it is missing from the document written
  // back.
  EXPECT_EQ(write_config_doc(*c),
            R"({"vcpus":2,"memory_mb":64,"boot_mode":0,"kernel":null,"initramfs":null,"cmdline":null,)"
            R"("disks":[{"path":"/d","readonly":false,"direct":false}],"nics":[{"tap":null,"mac":null,"vhost_socket":null}],)"
            R"("user_data":null,"nested_virt":false})");

  // An explicit null reads like an absent key. The escaped surrogate pair must be joined into one
  // code point: d83d and de00 give U+1F600, which is the four UTF-8 bytes F0 9F 98 80.
  auto nulls = read_config_doc(R"({"vcpus":1,"memory_mb":1,"disks":[],"nics":[],"kernel":null,"user_data":"\ud83d\ude00"})");
  ASSERT_TRUE(nulls) << nulls.error().message();
  EXPECT_FALSE(nulls->kernel);
  EXPECT_EQ(nulls->user_data, "\xF0\x9F\x98\x80");
}

TEST(ConfigDoc, RefusesBadDocumentsNamingTheKey) {
  struct Case {
    const char* doc;
    const char* needle;  // must appear in the error message
  };
  // The large numbers are each one past the limit: 4294967296 is 2^32, 18446744073709551616 is
  // 2^64 and 2147483648 is 2^31. Whole values written as 2.0 or 2e0 are refused too, and null is
  // refused for numbers, booleans and lists. The first two documents also lack "disks", yet the
  // error must name the earlier key. The cases with \xff and a line break use ordinary literals,
  // because a raw string would pass the backslash on to the parser.
  const Case cases[] = {
      {R"({"memory_mb":1,"nics":[]})", "\"vcpus\""},
      {R"({"vcpus":1,"nics":[]})", "\"memory_mb\""},
      {R"({"vcpus":1,"memory_mb":1,"nics":[]})", "\"disks\""},
      {R"({"vcpus":1,"memory_mb":1,"disks":[]})", "\"nics\""},
      {R"({"vcpus":-1,"memory_mb":1,"disks":[],"nics":[]})", "\"vcpus\""},
      {R"({"vcpus":4294967296,"memory_mb":1,"disks":[],"nics":[]})", "\"vcpus\""},
      {R"({"vcpus":2.0,"memory_mb":1,"disks":[],"nics":[]})", "\"vcpus\""},
      {R"({"vcpus":2e0,"memory_mb":1,"disks":[],"nics":[]})", "\"vcpus\""},
      {R"({"vcpus":"2","memory_mb":1,"disks":[],"nics":[]})", "\"vcpus\""},
      {R"({"vcpus":1,"memory_mb":18446744073709551616,"disks":[],"nics":[]})", "\"memory_mb\""},
      {R"({"vcpus":1,"memory_mb":1,"boot_mode":null,"disks":[],"nics":[]})", "\"boot_mode\""},
      {R"({"vcpus":1,"memory_mb":1,"boot_mode":2147483648,"disks":[],"nics":[]})", "\"boot_mode\""},
      {R"({"vcpus":1,"memory_mb":1,"nested_virt":null,"disks":[],"nics":[]})", "\"nested_virt\""},
      {R"({"vcpus":1,"memory_mb":1,"nested_virt":1,"disks":[],"nics":[]})", "\"nested_virt\""},
      {R"({"vcpus":1,"memory_mb":1,"disks":null,"nics":[]})", "\"disks\""},
      {R"({"vcpus":1,"memory_mb":1,"disks":[],"nics":[],"kernel":5})", "\"kernel\""},
      {R"({"vcpus":1,"memory_mb":1,"disks":[{"path":"/d"}],"nics":[]})", "\"readonly\""},
      {R"({"vcpus":1,"memory_mb":1,"disks":[{"readonly":true}],"nics":[]})", "\"path\""},
      {R"({"vcpus":1,"memory_mb":1,"disks":[{"path":"/d","readonly":true,"direct":null}],"nics":[]})", "\"direct\""},
      {R"({"vcpus":1,"memory_mb":1,"disks":[1],"nics":[]})", "disk"},
      {R"({"vcpus":1,"memory_mb":1,"disks":[],"nics":[{"mac":7}]})", "\"mac\""},
      {R"({"vcpus":1,"vcpus":2,"memory_mb":1,"disks":[],"nics":[]})", "duplicate key \"vcpus\""},
      {R"({"vcpus":1,"memory_mb":1,"disks":[],"nics":[{"tap":"a","tap":"b"}]})", "duplicate key \"tap\""},
      {R"({"vcpus":1,"memory_mb":1,"disks":[],"nics":[]} {})", "trailing"},
      {R"({"vcpus":1,"memory_mb":1,"disks":[],"nics":[],"x":[1,]})", "offset"},
      {R"({"vcpus":1,"memory_mb":1,"disks":[],"nics":[],"x":01})", "offset"},
      {R"({"vcpus":1,"memory_mb":1,"disks":[],"nics":[],"kernel":"\ud800"})", "surrogate"},
      {"{\"vcpus\":1,\"memory_mb\":1,\"disks\":[],\"nics\":[],\"kernel\":\"\xff\"}", "UTF-8"},
      {"{\"vcpus\":1,\"memory_mb\":1,\"disks\":[],\"nics\":[],\"kernel\":\"a\nb\"}", "control"},
      {R"([1])", "object"},
      {"", "object"},
      {R"({"vcpus":1,"memory_mb":1,"disks":[],"nics":[])", "expected"},
  };
  for (const auto& c : cases) {
    auto r = read_config_doc(c.doc);
    // Stops the whole test at the first document wrongly accepted, since r.error() may not be read
    // when r holds a value.
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error().kind(), StoreErrorKind::Document);
    EXPECT_NE(r.error().message().find(c.needle), std::string::npos) << c.doc << " -> " << r.error().message();
    // Each refusal must give a position, even where the fault is a key that is not there.
    EXPECT_NE(r.error().message().find("offset"), std::string::npos) << r.error().message();
  }
}

TEST(ConfigDoc, WireConfigurationsKeepPresenceAndNumbers) {
  kovra::VmConfig w;
  w.set_vcpus(3);
  w.set_memory_mb(4096);
  // A number without a named enum value, which must pass through the document unchanged.
  w.set_boot_mode(static_cast<kovra::BootMode>(-9));
  w.set_kernel("");  // present but empty
  w.set_user_data("#cloud-config\n");
  auto* d = w.add_disks();
  d->set_path("vhost-user:/run/s.sock");
  d->set_direct(true);
  auto* n = w.add_nics();
  // Present but empty, against the next NIC where it is absent: the document must show "" for one
  // and null for the other.
  n->set_mac("");
  w.add_nics();
  w.set_nested_virt(true);

  std::string doc = write_vm_config(w);
  EXPECT_EQ(doc, R"({"vcpus":3,"memory_mb":4096,"boot_mode":-9,"kernel":"","initramfs":null,"cmdline":null,)"
                 R"("disks":[{"path":"vhost-user:/run/s.sock","readonly":false,"direct":true}],)"
                 R"("nics":[{"tap":null,"mac":"","vhost_socket":null},{"tap":null,"mac":null,"vhost_socket":null}],)"
                 R"("user_data":"#cloud-config\n","nested_virt":true})");
  auto back = read_vm_config(doc);
  ASSERT_TRUE(back) << back.error().message();
  // The serialized bytes differ between an optional field that is unset and one set to "", so this
  // comparison also catches lost presence.
  EXPECT_EQ(back->SerializeAsString(), w.SerializeAsString());
  EXPECT_TRUE(back->has_kernel());
  EXPECT_FALSE(back->has_initramfs());
  EXPECT_TRUE(back->nics(0).has_mac());
  EXPECT_FALSE(back->nics(1).has_mac());
  EXPECT_EQ(static_cast<int>(back->boot_mode()), -9);
}

TEST(ConfigDoc, DeepNestingIsRefusedNotCrashing) {
  // The brackets sit under an unknown key, so they test the code that skips values. They are never
  // closed, so the document is invalid anyway; what counts is that the reader returns an error,
  // where unbounded recursion over 100000 levels could exhaust the stack and end the test program.
  std::string doc = R"({"vcpus":1,"memory_mb":1,"disks":[],"nics":[],"x":)" + std::string(100000, '[');
  auto r = read_config_doc(doc);
  ASSERT_FALSE(r);
}

}  // namespace
}  // namespace kovra::vmm
