/*
 * Reads one integer member into int64_t, leaving the value unchanged when the member is absent or
 * null.
 */
#include "json_read.h"

namespace agent {

bool ReadJsonInt(const nlohmann::json& object, const char* key, int64_t& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  // Unsigned values above INT64_MAX are refused rather than cast to a negative number.
  if (it->is_number_unsigned()) {
    const uint64_t value = it->get<uint64_t>();
    if (value > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(value);
    return true;
  }
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

}  // namespace agent
