// DNS-SD announcement of the scan server (_uscan._tcp) through the Avahi
// daemon, for clients that discover scanners on the network.
#pragma once
#include <cstdint>
#include <string>

#include "tools/scand/escl_xml.h"

namespace scand {

struct Advertiser;

// Address families the announcement names: those the listening socket takes
// ([::] both, another IPv6 address IPv6, an IPv4 address IPv4).
enum class AdvertiseFamilies : uint8_t { Both, Ipv4, Ipv6 };
AdvertiseFamilies advertiseFamilies(const std::string &host, bool dualStack);

// Announces the server on `port`, for the given address families. When the daemon is not there (or refuses),
// returns null with *message saying so: the server goes on without it.
Advertiser *advertiseStart(const DeviceDescription &device, int port, AdvertiseFamilies families,
                           std::string *message);
void advertiseStop(Advertiser *advertiser);

}  // namespace scand
