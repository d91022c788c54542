// DNS-SD announcement of the scan server (_uscan._tcp) through the Avahi
// daemon, for clients that discover scanners on the network.
#pragma once
#include <string>

#include "tools/scand/escl_xml.h"

namespace scand {

struct Advertiser;

// Announces the server on `port`. When the daemon is not there (or refuses),
// returns null with *message saying so: the server goes on without it.
Advertiser *advertiseStart(const DeviceDescription &device, int port, std::string *message);
void advertiseStop(Advertiser *advertiser);

}  // namespace scand
