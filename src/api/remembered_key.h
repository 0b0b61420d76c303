// The remembered Key: written when the user asks the client to remember it, removed on logout or a
// login without remembering, read by the sign-in at start. The secret store is the one place that
// ever holds the Key; neither the database nor any file does.
#pragma once

#include "util/result.h"
#include "util/wipe.h"

#include <optional>
#include <string_view>

namespace tolvaren::api {

inline constexpr char kSaveKeyInvalidText[] = "无法保存无效的 Key";
inline constexpr char kSaveKeyFailedText[] = "无法将 Key 安全保存到 Windows 凭据管理器";
inline constexpr char kDeleteKeyFailedText[] = "无法从 Windows 凭据管理器移除已保存的 Key";
inline constexpr char kReadKeyFailedText[] = "无法从 Windows 凭据管理器读取已保存的 Key";
inline constexpr char kReadKeyNoRecordText[] = "Windows 凭据管理器返回了无效的 Key";
inline constexpr char kReadKeyEmptyText[] = "Windows 凭据管理器中的 Key 为空";
inline constexpr char kReadKeyNotUtf8Text[] = "Windows 凭据管理器中的 Key 格式无效";

// Stores the Key's UTF-8 bytes, replacing an earlier Key. A Key of fewer than 1 or more than 512
// bytes is refused and nothing is touched.
Result<void> save_key(std::string_view key);
// Success also when nothing was stored.
Result<void> delete_saved_key();
// nullopt: no Key stored (not an error). Otherwise the Key exactly as stored, not trimmed, in a
// buffer that is wiped when released.
Result<std::optional<util::SecretBuffer>> read_saved_key();

} // namespace tolvaren::api
