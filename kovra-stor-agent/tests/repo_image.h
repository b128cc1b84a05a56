// Images in the object repository for the materialization tests, written with the backup side's
// own functions: encode_blob, put_content_blob, Manifest::to_json and S3Client::put.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kovra/repo/chunker.h"
#include "kovra/repo/manifest.h"
#include "kovra/repo/s3.h"
#include "kovra/stor_agent/restore/materialize.h"
#include "kovra/testing/s3_server.h"

namespace kovra::stor_agent::testing {

// Bytes that compress well (zstd) or not at all (raw), different for every seed.
inline std::vector<uint8_t> image_bytes(std::size_t n, uint32_t seed, bool compressible) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = compressible ? static_cast<uint8_t>(i / 512 % 7 == 0 ? gen() : seed + i / 4096) : static_cast<uint8_t>(gen());
  }
  return out;
}

struct RepoImage {
  kovra::repo::Manifest manifest;
  std::vector<uint8_t> bytes;  // the image as a volume reads it: zeros where no chunk is listed (at
                               // least logical_size bytes, longer when a chunk lies past it)
};

// Uploads each chunk (idx -> content) under "<chunk_scope>chunks/<digest>" and the manifest under
// `key`; the image is logical_size bytes long.
inline RepoImage upload_image(const kovra::repo::S3Client& client, const std::string& chunk_scope,
                              const std::string& key, uint64_t chunk_size, uint64_t logical_size,
                              const std::vector<std::pair<uint64_t, std::vector<uint8_t>>>& chunks) {
  RepoImage image;
  image.manifest.chunk_size = chunk_size;
  image.manifest.logical_size = logical_size;
  image.manifest.created_at = "2026-01-01T00:00:00Z";
  image.bytes.assign(logical_size, 0);
  for (const auto& [idx, raw] : chunks) {
    auto blob = kovra::repo::encode_blob(raw);
    EXPECT_TRUE(blob.has_value());
    if (!blob) return image;
    auto put = kovra::repo::put_content_blob(client, chunk_scope, blob->digest, blob->stored);
    EXPECT_TRUE(put.has_value()) << put.error().message();
    image.manifest.chunks.push_back(blob->entry(idx));
    image.bytes.resize(std::max<std::size_t>(image.bytes.size(), idx * chunk_size + raw.size()), 0);
    std::copy(raw.begin(), raw.end(), image.bytes.begin() + static_cast<std::ptrdiff_t>(idx * chunk_size));
  }
  std::string json = image.manifest.to_json();
  auto put = client.put(key, {json.begin(), json.end()});
  EXPECT_TRUE(put.has_value()) << put.error().message();
  return image;
}

// A plain put of any text as a manifest.
inline void put_text(const kovra::repo::S3Client& client, const std::string& key, const std::string& text) {
  auto put = client.put(key, {text.begin(), text.end()});
  EXPECT_TRUE(put.has_value()) << put.error().message();
}

// The repository side of a clone source on the test server: scope `prefix` (as a request gives
// it), an optional manifest key.
inline RepoScope repo_scope(const kovra::testing::S3TestServer& server, const std::string& prefix,
                            std::optional<std::string> manifest_key = std::nullopt) {
  RepoScope scope;
  scope.target = server.target("");
  scope.prefix = prefix.ends_with('/') ? prefix : prefix + "/";
  scope.manifest_key = std::move(manifest_key);
  return scope;
}

// How many requests of `method` for the object `key` of the test bucket the server's log shows,
// and how many of them it answered with 200.
struct LoggedRequests {
  int total = 0;
  int ok = 0;
};
inline LoggedRequests logged(const std::string& log, const std::string& method, const std::string& key) {
  LoggedRequests out;
  std::string needle = "\"" + method + " /" + std::string(kovra::testing::S3TestServer::kBucket) + "/" + key + " ";
  for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
    ++out.total;
    std::size_t close = log.find('"', at + 1);
    if (close != std::string::npos && log.compare(close + 1, 5, " 200 ") == 0) ++out.ok;
  }
  return out;
}

}  // namespace kovra::stor_agent::testing
