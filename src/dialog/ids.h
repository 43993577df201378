// Control ids of the main window and the six pages. Ids repeat across
// dialogs, never within one.
#pragma once

namespace qv::dialog::ids {

namespace main {  // dialog 101
// Each kDialog is the dialog's own number, the same 101 to 107 that Dialogs lists beside its
// fields; the other constants are control ids that mean something only together with their dialog.
inline constexpr int kDialog = 101;
inline constexpr int kStatsText = 1004;        // "gnutellaNet stats:" panel
inline constexpr int kConnectionsText = 1005;  // "Connections:" panel
inline constexpr int kPageList = 1006;
inline constexpr int kUpdate = 1002;
inline constexpr int kPageFrame = 1007;
// 1035 is also net::kMessages and config::kMaxTtl; controls are looked up within one dialog, so a
// value may repeat across namespaces but must never repeat within one.
inline constexpr int kCredit = 1035;
}  // namespace main

namespace net {  // dialog 102, gnutellaNet
inline constexpr int kDialog = 102;
// The listing order means nothing: kRemoveLinks (1027) comes before kAdd (1026), and only the
// values matter.
inline constexpr int kRemoveLinks = 1027;
inline constexpr int kAdd = 1026;
inline constexpr int kHostEntry = 1018;
inline constexpr int kKeepUp = 1029;
inline constexpr int kMessages = 1035;
inline constexpr int kLocalSearches = 1036;
inline constexpr int kRoutingErrors = 1037;
inline constexpr int kDropped = 1038;
inline constexpr int kDownloadCount = 1034;
inline constexpr int kUploadCount = 1033;
inline constexpr int kHostCatcher = 1019;
inline constexpr int kConnect = 1024;
inline constexpr int kGetMore = 1025;
inline constexpr int kRemoveHost = 1028;
inline constexpr int kClear = 1017;
inline constexpr int kPortMapping = 1044;  // whether the router maps our port
// The list views carry names instead of integer ids, so each one is found by this string.
inline constexpr const char* kConnectionList = "ConnectionList";
}  // namespace net

namespace monitor {  // dialog 103
inline constexpr int kDialog = 103;
inline constexpr int kEnabled = 1020;
inline constexpr int kCount = 1043;
inline constexpr int kList = 1019;
}  // namespace monitor

namespace config {  // dialog 104
inline constexpr int kDialog = 104;
inline constexpr int kDownloadFolder = 1024;
inline constexpr int kPaths = 1037;
inline constexpr int kAddDirectory = 1029;
inline constexpr int kFilesScanned = 1041;
inline constexpr int kRescan = 1030;
inline constexpr int kExtensions = 1025;
inline constexpr int kPort = 1001;
inline constexpr int kUpdatePort = 1003;
inline constexpr int kForceIp = 1020;
inline constexpr int kForcedAddress = 1031;
inline constexpr int kSpeed = 1032;
inline constexpr int kThrottle = 1021;
inline constexpr int kResultLimit = 1033;
inline constexpr int kMaxTtl = 1035;
inline constexpr int kMyTtl = 1036;
}  // namespace config

namespace search {  // dialog 105
inline constexpr int kDialog = 105;
inline constexpr int kQuery = 1026;
inline constexpr int kSearch = 1027;
inline constexpr int kStatus = 1036;
inline constexpr int kMinSpeed = 1028;
inline constexpr int kDownload = 1029;
inline constexpr int kStream = 1030;
inline constexpr const char* kResultList = "ResultList";
}  // namespace search

namespace uploads {  // dialog 106
inline constexpr int kDialog = 106;
inline constexpr int kKill = 1038;
inline constexpr int kClearCompleted = 1039;
inline constexpr int kAutoClear = 1040;
inline constexpr const char* kUploadList = "UploadList";
}  // namespace uploads

namespace downloads {  // dialog 107
inline constexpr int kDialog = 107;
inline constexpr int kAbort = 1025;
inline constexpr int kResume = 1026;
inline constexpr int kClearCompleted = 1027;
// The only control id here below 1000; it still shares no value with another control of this
// dialog.
inline constexpr int kMaxDownloads = 108;
inline constexpr int kAutoClear = 1042;
inline constexpr int kRemoveFromQueue = 1028;
inline constexpr const char* kDownloadList = "DownloadList";
// Two named list views in one dialog, so their names must differ from each other just as the
// integer ids do.
inline constexpr const char* kQueueList = "QueueList";
}  // namespace downloads

}  // namespace qv::dialog::ids
