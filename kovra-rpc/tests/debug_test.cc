// The debug rendering never shows secrets, wherever they sit in a message.
#include "kovra/rpc/debug.h"

#include <gtest/gtest.h>

#include "kovra/node.pb.h"
#include "kovra/storage.pb.h"

namespace kovra::rpc {
namespace {

// Places secrets at several depths, under a volume, a template and a pod's container, because the
// mask has to hold through nested and repeated messages alike.
TEST(DebugString, MasksSecretsAndKeepsTheRest) {
  kovra::node::NodeAssignment a;
  a.set_generation(7);
  auto* vol = a.add_volumes();
  vol->set_volume_id("vol-1");
  // The name access_key matches none of the masked words, so this value must appear in the text.
  vol->mutable_restore_from()->mutable_repository()->set_access_key("AKIAEXAMPLE");
  vol->mutable_restore_from()->mutable_repository()->set_secret_key("s3cr3t-one");
  a.add_templates()->mutable_repository()->set_secret_key("s3cr3t-two");
  auto* creds = a.add_pods()->add_containers()->mutable_pull_credentials();
  creds->set_username("bob");
  creds->set_password("hunter2-pass");
  auto* file = a.mutable_pods(0)->mutable_containers(0)->add_files();
  file->set_path("/etc/app.conf");
  // The name content is not masked; the text stays hidden because bytes fields are rendered by
  // size, here 20.
  file->set_content("file-body-secretless");

  const std::string text = debug_string(a);
  for (const char* secret : {"s3cr3t-one", "s3cr3t-two", "hunter2-pass", "file-body-secretless"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " leaked: " << text;
  }
  for (const char* shown : {"generation: 7", "\"vol-1\"", "\"AKIAEXAMPLE\"", "\"bob\"", "secret_key: <redacted>",
                            "password: <redacted>", "content: <20 bytes>"}) {
    EXPECT_NE(text.find(shown), std::string::npos) << shown << " missing: " << text;
  }
}

TEST(DebugString, MasksStorageRepositoryAndAdoptionKey) {
  kovra::storage::BackupVolumeRequest req;
  req.mutable_repository()->set_secret_key("wJalrXUtnFEMI");
  // Comparing the whole text also pins the layout of nested messages.
  EXPECT_EQ(debug_string(req), "BackupVolumeRequest { repository: RepositoryRef { secret_key: <redacted> } }");

  kovra::node::InstallControlPlaneAdoptionRequest adopt;
  // Masked by its exact name, while the fingerprint beside it remains readable.
  adopt.set_sealed_kek("sealed-key-bytes");
  adopt.set_kek_fingerprint("abcd");
  EXPECT_EQ(debug_string(adopt),
            "InstallControlPlaneAdoptionRequest { sealed_kek: <redacted>, kek_fingerprint: \"abcd\" }");
}

TEST(DebugString, RendersEmptyAndEscapedValues) {
  kovra::node::VmSpec vm;
  EXPECT_EQ(debug_string(vm), "VmSpec {}");
  // Set explicitly to an empty string, this field is still listed, unlike in the untouched message
  // above. The name comes first in the output although it is set second, as fields follow their
  // numbers.
  vm.set_user_data("");
  vm.set_name("a\"b\n");
  EXPECT_EQ(debug_string(vm), "VmSpec { name: \"a\\\"b\\n\", user_data: \"\" }");
}

}  // namespace
}  // namespace kovra::rpc
