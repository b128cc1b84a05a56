// Failures of the VM store: SQLite and pool errors, configuration document errors, and the
// row that vanished right after its upsert. The message carries the specific text.
#pragma once

#include <string_view>

#include "kovra/base/error.h"

namespace kovra::vmm {

enum class StoreErrorKind {
  Database,            // an SQLite error, its message included
  PoolTimeout,         // no pooled connection became free in time
  Migration,           // the migration bookkeeping disagrees with the embedded migrations
  Document,            // the stored configuration document is malformed
  MissingAfterUpsert,  // "vm entry {} missing immediately after upsert"
};

std::string_view describe(StoreErrorKind kind);

using StoreError = Error<StoreErrorKind>;

}  // namespace kovra::vmm
