#pragma once
// Limits, page sizes and header lengths that several handlers share.
#include <array>
#include <cstdint>
#include <string_view>

namespace utils {

inline constexpr std::size_t MinUsername = 2;   // characters
inline constexpr std::size_t MaxUsername = 20;  // characters
inline constexpr std::size_t MinPassword = 6;   // bytes
inline constexpr std::size_t MaxPassword = 64;  // bytes
inline constexpr std::size_t MinRoleDisplayName = 3;
inline constexpr std::size_t MaxRoleDisplayName = 30;
inline constexpr std::size_t LenHeaderXAuthorization = 36;
inline constexpr std::size_t LenHeaderXApiKey = 36;
inline constexpr std::int64_t MaxAvatarSize = 5242880;  // bytes (5 MiB)
inline constexpr int GroupTaskLockedTime = 3;            // seconds
inline constexpr std::int64_t SessionExpiresAtTime = 604800;  // seconds (7 days)
inline constexpr std::uint8_t ConnectionStateOffline = 0;
inline constexpr std::uint8_t ConnectionStateOnline = 1;
inline constexpr std::int64_t EquipmentDocumentationsPaginationLimit = 3;
inline constexpr std::int64_t GroupTasksPaginationLimit = 5;
inline constexpr std::int64_t NotificationsPaginationLimit = 10;
inline constexpr int RetryAfterDatabaseUnavailable = 5;  // seconds, "Retry-After" of a 503 (SendUnavailable)

// Content types accepted for avatar uploads, compared byte for byte.
inline constexpr std::array<std::string_view, 4> AcceptedAvatarFileTypes = {"image/png", "image/jpeg", "image/jpg",
                                                                            "image/gif"};

}  // namespace utils
