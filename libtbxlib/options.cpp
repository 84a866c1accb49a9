/*
 * Sets every listed field to its default. Fields left out of the list are built by their own
 * constructors, so proxyHost, proxyUser, proxyPassword and statURL start empty. oobURL gets two
 * registration servers in slots 0 and 1; the other eight slots are empty, and tbxGetOOB skips
 * them.
 */
#include "options.h"

// The two registration servers of the deployment.
static const char* const kDefaultRegistrationURL0 =
    "http://oob1.tamberix.invalid/kvprod/oob/tbxoob.php";
static const char* const kDefaultRegistrationURL1 = "http://oob2.tamberix.invalid/oob/tbxoob.php";

// The TCP and UDP ports share 4242, and the bandwidth limits of 0 mean unlimited.
TBXConfigOptions::TBXConfigOptions()
    : tcpPort(4242),
      udpPort(4242),
      connectTimeout(600),
      bindIP("*"),
      maxNbrConnect(100),
      compressionLevel(3),
      maxRelaySocket(100),
      proxyPort(8080),
      oobURL{kDefaultRegistrationURL0, kDefaultRegistrationURL1},
      bandwidthLimitUp(0.0f),
      bandwidthLimitDn(0.0f),
      privateDataDir(L"tbx_data"),
      privateKeyLength(4096),
      rootCAFile(L"TBXRootCA.cer"),
      nbrServiceThreads(5),
      nbrSendThreads(4),
      nbrPingSendThreads(3),
      nbrSurgeSendThreads(4),
      nbrReactorThreads(12),
      nbrHashThreads(1),
      maxIncomingConnections(512),
      maxIncomingPerAddress(32),
      teleconfDir(L"teleconf"),
      enableStats(false),
      lanBroadcastAddress("255.255.255.255"),
      publicIP(),
      startJoined(false),
      runMessageHandlers(true),
      runMaintenance(true) {}
