#pragma once
// Columnar rows of a vector table: a schema of typed fields, columns (arrays) of one type each,
// and record batches of equally long columns that match a schema. Only the types the knowledge
// base stores are modelled: UTF-8 text, 64-bit integers, 32-bit floats and fixed-size lists of
// 32-bit floats (the embeddings).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace orbitane::kb {

enum class TypeKind { utf8, int64, float32, fixed_size_list };

struct DataType {
  TypeKind kind = TypeKind::utf8;
  std::int32_t list_size = 0;     // fixed_size_list only: values per list
  std::string item_name = "item";  // fixed_size_list only: the element field (32-bit float)
  bool item_nullable = true;

  static DataType utf8() { return {TypeKind::utf8}; }
  static DataType int64() { return {TypeKind::int64}; }
  static DataType float32() { return {TypeKind::float32}; }
  static DataType float_list(std::int32_t size) { return {TypeKind::fixed_size_list, size}; }

  bool operator==(const DataType&) const = default;
  // "utf8", "int64", "float", "fixed_size_list<item: float>[512]".
  std::string to_string() const;
};

struct Field {
  std::string name;
  DataType type;
  bool nullable = true;
  bool operator==(const Field&) const = default;
};

struct Schema {
  std::vector<Field> fields;
  bool operator==(const Schema&) const = default;
  // The position of the field of that name, or none.
  std::optional<std::size_t> index_of(std::string_view name) const;
};

// One column. Values sit in the vector of its kind: `text` for utf8, `ints` for int64, `floats`
// for float32 and, flattened (list_size values per row), for fixed-size lists. `valid`, when not
// empty, has one entry per row; false marks a null row.
struct Array {
  DataType type;
  std::vector<std::string> text;
  std::vector<std::int64_t> ints;
  std::vector<float> floats;
  std::vector<bool> valid;

  static Array utf8(std::vector<std::string> values);
  static Array float32(std::vector<float> values);
  // Cuts `values` into lists of `list_size`. Fails when the size is not positive or the values
  // do not fill whole lists.
  static Result<Array> fixed_size_list(std::vector<float> values, std::int32_t list_size);

  std::size_t length() const;
  bool is_null(std::size_t row) const { return !valid.empty() && !valid[row]; }
  std::size_t null_count() const;
  // The values of one list row (fixed_size_list only).
  const float* list(std::size_t row) const { return floats.data() + row * static_cast<std::size_t>(type.list_size); }
};

struct RecordBatch {
  Schema schema;
  std::vector<Array> columns;

  // A batch of these columns under this schema. Fails when the column count differs from the
  // field count, when the columns are not all equally long, when a column's type is not its
  // field's, or when a field that may not be null holds a null.
  static Result<RecordBatch> make(Schema schema, std::vector<Array> columns);

  std::size_t num_rows() const { return columns.empty() ? 0 : columns.front().length(); }
  // The column of that name, or null.
  const Array* column(std::string_view name) const;
};

}  // namespace orbitane::kb
