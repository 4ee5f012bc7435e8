#pragma once
// Taking scanners into use and releasing them (commands 15 and 16). Hub thread.
#include <string>

namespace socketclients {

// Stores `userId` (empty: released) as the scanner's user and tells every connection with message 13.
void ScannersUpdateScannerUsedByUserId(const std::string& userId, const std::string& scannerId);

}  // namespace socketclients
