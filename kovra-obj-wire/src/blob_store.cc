/*
 * Turns store failures into text: a fixed phrase for each error kind, and an Io error that carries
 * the errno's message.
 */
#include "kovra/obj_wire/blob_store.h"

namespace kovra::obj_wire {

std::string_view describe(StoreErrorKind kind) {
  switch (kind) {
    case StoreErrorKind::Io: return "io error";
    case StoreErrorKind::AlreadyExists: return "already exists";
    case StoreErrorKind::InvalidData: return "invalid data";
  }
  return "unknown store error";
}

StoreError os_error(int err) { return {StoreErrorKind::Io, errno_text(err)}; }

}  // namespace kovra::obj_wire
