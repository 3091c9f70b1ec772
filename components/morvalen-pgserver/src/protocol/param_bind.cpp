// Bound parameters at Execute: which type each slot is read with, the
// values decoded by it, and the check of enum labels.
#include <utility>

#include "morvalen_pgplan/cast.h"
#include "morvalen_pgplan/params.h"
#include "morvalen_pgserver/setting_values.h"
#include "param_decode.h"
#include "portal_statement.h"
#include "wire/binary_in.h"

namespace morvalen_pgserver {
namespace {

using halvern::types::TypeKind;
using morvalen_core::BsonValue;

constexpr std::string_view kBadBinaryState = "22P03";
constexpr std::string_view kBadBinaryMessage = "incorrect binary data format";

bool is_enum_or_enum_array(PgHandler& s, const WireType& type) {
  if (type.kind() == TypeKind::Enum) return true;
  if (type.kind() != TypeKind::Array || type.element_oid() == 0) return false;
  if (WireType::from_oid(type.element_oid())) return false;
  auto name = s.type_resolver().user_type_name_for_oid(type.element_oid());
  if (!name) return false;
  auto element = s.type_resolver().user_wire_type(*name);
  return element && element->kind() == TypeKind::Enum;
}

// Error context naming the parameter, as the client's statement shows it.
halvern::HalvernError with_parameter_context(halvern::HalvernError error, size_t index) {
  const auto* info = error.user_info();
  if (info == nullptr) return error;
  halvern::error::ErrorInfo copy = *info;
  copy.where_context = "unnamed portal parameter $" + std::to_string(index + 1) + " = '...'";
  return halvern::HalvernError::user_error(std::move(copy));
}

// Binary values of the wrong width name the parameter they came in.
halvern::HalvernError name_binary_parameter(halvern::HalvernError error, size_t index) {
  const auto* info = error.user_info();
  if (info == nullptr || info->code != kBadBinaryState || info->message != kBadBinaryMessage)
    return error;
  halvern::error::ErrorInfo copy = *info;
  copy.message += " in bind parameter " + std::to_string(index + 1);
  return halvern::HalvernError::user_error(std::move(copy));
}

// A string that is no label of the parameter's enum fails as the cast to
// the enum type reports it.
halvern::Result<void> check_enum_param(PgHandler& s, size_t index, const WireType& type,
                                       const BsonValue& value,
                                       const morvalen_pgplan::TimeZoneSetting& zone) {
  if (value.is_null() || !is_enum_or_enum_array(s, type)) return {};
  auto checked = morvalen_pgplan::cast_value_with_tz(value, type.name(), zone);
  if (checked) return {};
  return std::unexpected(with_parameter_context(PgHandler::err(checked.error()), index));
}

// The user type of a declared OID that decoding needs to know: an enum or
// an array of one, or a type with a structured binary form (a range,
// multirange or hstore); any other is read without a type.
std::optional<WireType> user_param_type(PgHandler& s, uint32_t type_oid) {
  auto name = s.type_resolver().user_type_name_for_oid(type_oid);
  if (!name) return std::nullopt;
  auto type = s.type_resolver().user_wire_type(*name);
  if (!type) return std::nullopt;
  if (is_enum_or_enum_array(s, *type)) return type;
  s.install_user_types();
  std::string_view structured = *name;
  if (type->kind() == TypeKind::Array && structured.ends_with("[]")) structured.remove_suffix(2);
  if (binary_in_kind(structured)) return type;
  return std::nullopt;
}

// Numeric types whose text input refuses values out of their range with
// the type's own message ("value "70000" is out of range for type
// smallint"), as a declared parameter's does.
constexpr std::string_view kRangeCheckedTypes[] = {"int2", "int4", "int8", "float4", "float8"};

bool is_range_checked(std::string_view type) {
  for (std::string_view t : kRangeCheckedTypes)
    if (t == type) return true;
  return false;
}

// Whether a type name the planner gave an untyped parameter names a type
// of the session (a user type or a built-in one), as Describe reports its
// OID; any other name stays unknown and its text is inferred.
bool names_known_type(PgHandler& s, const std::string& name) {
  if (s.type_resolver().user_wire_type(name)) return true;
  return wire_type(name).oid() != halvern::types::oid::kVarchar || name == "varchar" ||
         name == "character varying";
}

}  // namespace

void type_untyped_binary_params(PgHandler& session, const Portal& portal,
                                morvalen_pgplan::ParamTypes& names,
                                const std::optional<PlanningContext>& context) {
  const StoredStatement& st = *portal.statement;
  std::vector<size_t> candidates;
  for (size_t i = 0; i < portal.parameters.size(); ++i) {
    if (i < st.declared_types.size() && st.declared_types[i]) continue;
    if (i < st.declared_oids.size() && st.declared_oids[i] != 0) continue;
    if (i < names.size() && names[i]) continue;
    candidates.push_back(i);
  }
  if (candidates.empty()) return;
  const auto answer = catalog_param_types_kept(session, st, names, context);
  if (!answer) return;
  for (size_t i : candidates) {
    if (i >= names.size() || i >= answer->size() || !(*answer)[i]) continue;
    // A text value is read by the type its context gives it (the column it
    // is compared with or written to), as Describe reports it, so that
    // '2' meeting a jsonb column is the jsonb 2 and not an integer.
    if (portal.parameter_format.is_binary(i) || is_range_checked(*(*answer)[i]) ||
        names_known_type(session, *(*answer)[i]))
      names[i] = (*answer)[i];
  }
}

std::vector<std::optional<WireType>> effective_param_types(
    PgHandler& session, const StoredStatement& statement,
    const morvalen_pgplan::ParamTypes& names) {
  const size_t slots = std::max(statement.declared_types.size(), names.size());
  std::vector<std::optional<WireType>> out(slots);
  std::optional<TypeResolver> resolver;
  for (size_t i = 0; i < slots; ++i) {
    if (i < statement.declared_types.size() && statement.declared_types[i]) {
      out[i] = statement.declared_types[i];
    } else if (i < names.size() && names[i]) {
      if (!resolver) resolver.emplace(session.type_resolver());
      out[i] = resolver->user_wire_type(*names[i]);
      if (!out[i]) out[i] = wire_type(*names[i]);
    }
  }
  return out;
}

halvern::Result<std::vector<BsonValue>> decode_bound_parameters(
    PgHandler& session, const Portal& portal, std::span<const std::optional<WireType>> types) {
  const auto zone = session.session_timezone();
  const auto client_encoding = session.client_encoding();
  const StoredStatement& st = *portal.statement;
  std::vector<BsonValue> out;
  out.reserve(portal.parameters.size());
  const std::optional<WireType> untyped;
  std::optional<WireType> declared_type;
  for (size_t i = 0; i < portal.parameters.size(); ++i) {
    const auto& raw = portal.parameters[i];
    std::optional<std::string_view> value;
    if (raw) value = raw->view();
    const bool binary = portal.parameter_format.is_binary(i);
    // The effective type is read where it is kept, not copied per value.
    const std::optional<WireType>* type = i < types.size() ? &types[i] : &untyped;
    const uint32_t declared = i < st.declared_oids.size() ? st.declared_oids[i] : 0;
    // A record first, by the effective type or else the declared OID; a
    // record's fields were checked by its cast.
    const uint32_t record_oid =
        *type ? ((*type)->kind() == TypeKind::Composite ? (*type)->oid() : 0) : declared;
    if (record_oid != 0) {
      auto record = decode_composite_param(session, record_oid, value, binary, zone);
      if (!record) return std::unexpected(std::move(record.error()));
      if (*record) {
        out.push_back(std::move(**record));
        continue;
      }
    }
    if (!*type && declared != 0) {
      declared_type = user_param_type(session, declared);
      type = &declared_type;
    }
    auto decoded = decode_parameter(value, *type, binary, zone, client_encoding);
    if (!decoded) return std::unexpected(name_binary_parameter(std::move(decoded.error()), i));
    if (*type)
      if (auto ok = check_enum_param(session, i, **type, *decoded, zone); !ok)
        return std::unexpected(std::move(ok.error()));
    out.push_back(std::move(*decoded));
  }
  return out;
}

}  // namespace morvalen_pgserver
