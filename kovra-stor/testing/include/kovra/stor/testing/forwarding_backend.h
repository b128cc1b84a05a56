// A back end that hands every operation to another one: tests derive from it and override
// only the operations they watch or change.
#pragma once

#include <memory>
#include <utility>

#include "kovra/stor/backend.h"

namespace kovra::stor::testing {

// Each override passes its arguments and the result through unchanged. A call that the inner back
// end makes on itself stays in the inner object, so it does not reach an override in a derived
// class.
class ForwardingBackend : public Backend {
 public:
  explicit ForwardingBackend(std::unique_ptr<Backend> inner) : inner_(std::move(inner)) {}

  const std::filesystem::path& root() const override { return inner_->root(); }
  uint64_t dio_align() const override { return inner_->dio_align(); }
  uint64_t atomic_unit() const override { return inner_->atomic_unit(); }
  IoResult<std::unique_ptr<BackendFile>> open(std::string_view name, bool create) override {
    return inner_->open(name, create);
  }
  bool exists(std::string_view name) override { return inner_->exists(name); }
  IoResult<void> create_dir_all(std::string_view name) override { return inner_->create_dir_all(name); }
  IoResult<void> remove_path(std::string_view name) override { return inner_->remove_path(name); }
  IoResult<void> reflink(std::string_view src, std::string_view dst) override { return inner_->reflink(src, dst); }
  // The file is passed on as it came. SimBackend casts it to its own file type and answers EINVAL
  // for any other, so a derived class whose open returns wrapped files must unwrap them here.
  IoResult<void> reflink_file(BackendFile& src, std::string_view dst) override {
    return inner_->reflink_file(src, dst);
  }
  IoResult<void> rename(std::string_view src, std::string_view dst) override { return inner_->rename(src, dst); }
  IoResult<void> sync_dir(std::string_view name) override { return inner_->sync_dir(name); }
  IoResult<std::vector<std::string>> list_dir(std::string_view name) override { return inner_->list_dir(name); }
  // The whole batch goes to the inner object, so a derived class that watches single operations
  // must override the batch calls too.
  void run_batch(std::span<DiskOp> ops) override { inner_->run_batch(ops); }
  std::unique_ptr<DiskBatch> submit_batch(std::span<DiskOp> ops) override { return inner_->submit_batch(ops); }
  bool read_batch(std::span<ReadOp> ops) override { return inner_->read_batch(ops); }
  // Submitted reads wait in the inner back end until read_reap, so both calls must reach the same
  // object.
  size_t read_submit(std::span<const ReadReq> requests, uint32_t length) override {
    return inner_->read_submit(requests, length);
  }
  size_t read_reap(bool wait, uint32_t length, const ReadCompletion& complete) override {
    return inner_->read_reap(wait, length, complete);
  }

 protected:
  Backend& inner() { return *inner_; }

 private:
  std::unique_ptr<Backend> inner_;
};

}  // namespace kovra::stor::testing
