// Reading rows of the register databases.
//
// The Tarvel product's columns are loosely typed: a value is read the way a
// typed scan would read it. An integer column holding NULL, a fraction or a
// non-numeric text cannot be read (the row is then skipped by the caller),
// unless NULL is allowed to mean 0. Text columns read NULL as empty.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/sqlite.h"

namespace orvik::devicedb {

/// An integer column; false when NULL or not an integer.
bool ColInt(const Stmt& s, int i, int64_t& out);
/// As ColInt, NULL reads as 0.
bool ColIntOrZero(const Stmt& s, int i, int64_t& out);
/// A real column; NULL reads as 0; false for a non-numeric text.
bool ColReal(const Stmt& s, int i, double& out);
/// A text column; NULL reads as empty, numbers as their text.
std::string ColText(const Stmt& s, int i);
/// The same into `out`, whose buffer is reused.
void ColTextInto(const Stmt& s, int i, std::string& out);

/// `err` with `ctx`'s own error in its chain when `ctx` has ended (an
/// interrupted statement reports only "interrupted" by itself).
Error WithContext(const Context& ctx, const Error& err);

/// Prepares `sql`, binds with `bind` (may be null) and calls `row` for every
/// row, under `ctx`. A failure to prepare or of the first step reads
/// "<what>: <cause>", a later one "rows iteration failed: <cause>".
Status ForEachRow(const Context& ctx, SqliteConn& conn, std::string_view sql,
                  const std::function<void(Stmt&)>& bind,
                  const std::function<void(const Stmt&)>& row,
                  std::string_view what = "query failed");

}  // namespace orvik::devicedb
