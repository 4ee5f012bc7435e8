#pragma once
// Taking scanners into use and releasing them (the hub runs this for ReceivedCmdScannersUseScanners and
// ReceivedCmdScannersDisconnectScanner). Hub thread.
#include <string>
#include <vector>

#include "base/result.hpp"
#include "modules/database/records.hpp"
#include "socketclients/outbox.hpp"

namespace administration {

// Stores `userId` (empty: released) as the scanner's user and tells every connection with
// SentCmdUpdateScannerUsedBy. A failed write is logged and not announced.
void ScannersUpdateScannerUsedByUserId(socketclients::Outbox& outbox, const std::string& userId,
                                       const std::string& scannerId);

// Every scanner by name (then id), read without its `Session`: that is the device's own credential,
// which no console user needs and none may learn. A failed read is the Database error.
base::Result<std::vector<database::Scanner>> ListScanners();

}  // namespace administration
