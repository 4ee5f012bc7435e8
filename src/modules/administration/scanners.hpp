#pragma once
// Taking scanners into use and releasing them (the hub runs this for ReceivedCmdScannersUseScanners and
// ReceivedCmdScannersDisconnectScanner). Hub thread.
#include <string>

#include "socketclients/outbox.hpp"

namespace administration {

// Stores `userId` (empty: released) as the scanner's user and tells every connection with
// SentCmdUpdateScannerUsedBy. A failed write is logged and not announced.
void ScannersUpdateScannerUsedByUserId(socketclients::Outbox& outbox, const std::string& userId,
                                       const std::string& scannerId);

}  // namespace administration
