/*
 * Builds typed columns and joins them with a schema into a batch once they are found to fit it.
 * The Array factories set a type together with the one value vector that type uses, and length()
 * picks the same vector to count rows. RecordBatch::make compares those counts, the types and the
 * nulls before it moves anything into the batch, and column() then finds a column through the
 * schema's field positions.
 */
#include "kb/record_batch.hpp"

#include <algorithm>

namespace orbitane::kb {

std::string DataType::to_string() const {
  switch (kind) {
    case TypeKind::utf8: return "utf8";
    case TypeKind::int64: return "int64";
    case TypeKind::float32: return "float";
    case TypeKind::fixed_size_list: return fmt::format("fixed_size_list<{}: float>[{}]", item_name, list_size);
  }
  return "unknown";
}

std::optional<std::size_t> Schema::index_of(std::string_view name) const {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].name == name) return i;
  return std::nullopt;
}

Array Array::utf8(std::vector<std::string> values) {
  Array a;
  a.type = DataType::utf8();
  a.text = std::move(values);
  return a;
}

Array Array::float32(std::vector<float> values) {
  Array a;
  a.type = DataType::float32();
  a.floats = std::move(values);
  return a;
}

Result<Array> Array::fixed_size_list(std::vector<float> values, std::int32_t list_size) {
  if (list_size <= 0) return fail("list size must be positive, got {}", list_size);
  // The size check above must come first, as a zero size would divide by zero here. With size 512,
  // 1024 values pass as 2 rows, 1000 leave 488 over and fail, and no values at all pass as 0 rows.
  if (values.size() % static_cast<std::size_t>(list_size) != 0)
    return fail("{} values do not fill lists of {} values", values.size(), list_size);
  Array a;
  a.type = DataType::float_list(list_size);
  a.floats = std::move(values);
  return a;
}

std::size_t Array::length() const {
  switch (type.kind) {
    case TypeKind::utf8: return text.size();
    case TypeKind::int64: return ints.size();
    case TypeKind::float32: return floats.size();
    case TypeKind::fixed_size_list:
      // The rows lie back to back in floats, so 1536 values of size 512 count as 3 rows.
      return type.list_size > 0 ? floats.size() / static_cast<std::size_t>(type.list_size) : 0;
  }
  return 0;
}

std::size_t Array::null_count() const { return static_cast<std::size_t>(std::count(valid.begin(), valid.end(), false)); }

Result<RecordBatch> RecordBatch::make(Schema schema, std::vector<Array> columns) {
  if (columns.size() != schema.fields.size())
    return fail("number of columns ({}) must match number of fields ({}) in schema", columns.size(),
                schema.fields.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const Field& f = schema.fields[i];
    const Array& c = columns[i];
    // Equality covers the list size, item name and item nullability as well as the kind.
    if (!(c.type == f.type))
      return fail("column types must match schema: field {} is {}, column {} is {}", f.name, f.type.to_string(), i,
                  c.type.to_string());
    if (!c.valid.empty() && c.valid.size() != c.length())
      return fail("column {} has {} validity entries for {} rows", f.name, c.valid.size(), c.length());
    if (i > 0 && c.length() != columns[0].length())
      return fail("all columns must have the same length: column {} has {} rows, column {} has {}", f.name,
                  c.length(), schema.fields[0].name, columns[0].length());
    if (!f.nullable && c.null_count() > 0) return fail("field {} may not be null but holds {} nulls", f.name, c.null_count());
  }
  return RecordBatch{std::move(schema), std::move(columns)};
}

// The pointer leads into this batch's own columns, so it must not outlive the batch or a change to
// that vector.
const Array* RecordBatch::column(std::string_view name) const {
  auto i = schema.index_of(name);
  return i ? &columns[*i] : nullptr;
}

}  // namespace orbitane::kb
