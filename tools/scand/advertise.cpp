// The Avahi client runs on a threaded poll of its own; the service is
// registered once the client is running, and a name collision is answered by
// Avahi's alternative name, as its own tools do.
#include "tools/scand/advertise.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include <cstdio>

namespace scand {

// Shared by the start and stop calls and by both Avahi callbacks, which reach it through their
// userdata pointer. `name` is allocated by Avahi, replaced on each collision and released with
// avahi_free. `group` is created lazily by the first registration and reused after that.
struct Advertiser {
    AvahiThreadedPoll *poll = nullptr;
    AvahiClient *client = nullptr;
    AvahiEntryGroup *group = nullptr;
    char *name = nullptr;
    DeviceDescription device;
    int port = 0;
    AvahiProtocol protocol = AVAHI_PROTO_UNSPEC;
};

namespace {

// Declared ahead because the group callback and registerService call each other on a collision.
void registerService(Advertiser *a, AvahiClient *client);

// On a collision, the service is re-added under Avahi's alternative name on the same entry group.
// A failure is only reported on stderr and not retried, so the server keeps running without an
// announcement.
void groupCallback(AvahiEntryGroup *group, AvahiEntryGroupState state, void *userdata) {
    auto *a = static_cast<Advertiser *>(userdata);
    if (state == AVAHI_ENTRY_GROUP_COLLISION) {
        // The new name comes from the current one, so each further collision moves one step on
        // from the last name tried.
        char *next = avahi_alternative_service_name(a->name);
        avahi_free(a->name);
        a->name = next;
        // The reset withdraws the entries under the old name before the service is added again
        // under the new one.
        avahi_entry_group_reset(group);
        registerService(a, avahi_entry_group_get_client(group));
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
        std::fprintf(stderr, "do418z-scand: the announcement failed: %s\n",
                     avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
    }
}

void registerService(Advertiser *a, AvahiClient *client) {
    if (!a->group) a->group = avahi_entry_group_new(client, groupCallback, a);
    // If the entry group cannot be created, the function returns without a message and nothing is
    // announced.
    if (!a->group) return;
    std::string ty = "ty=" + a->device.make + " " + a->device.model;
    std::string uuid = "uuid=" + a->device.uuid;
    AvahiStringList *txt = avahi_string_list_new("txtvers=1", "vers=2.63", "rs=eSCL", ty.c_str(),
                                                 "pdl=image/jpeg,image/png,application/pdf",
                                                 "cs=color,grayscale", "is=platen", "duplex=F",
                                                 uuid.c_str(), "representation=/", nullptr);
    // AVAHI_IF_UNSPEC publishes on every interface, and the protocol comes from the families
    // chosen at start. The port is narrowed to 16 bits here.
    int rc = avahi_entry_group_add_service_strlst(a->group, AVAHI_IF_UNSPEC, a->protocol,
                                                  static_cast<AvahiPublishFlags>(0), a->name, "_uscan._tcp",
                                                  nullptr, nullptr, static_cast<uint16_t>(a->port), txt);
    // The list is freed whatever the add call returned, so it is released on both the success and
    // the failure path.
    avahi_string_list_free(txt);
    // Commit runs only after a successful add. A failure from either step is printed with
    // avahi_strerror.
    if (rc == 0) rc = avahi_entry_group_commit(a->group);
    if (rc < 0) std::fprintf(stderr, "do418z-scand: cannot announce the service: %s\n", avahi_strerror(rc));
}

// Registers each time the client reaches the running state. On a host-name collision or a
// re-registration, the group is reset so its entries are withdrawn until the client runs again.
void clientCallback(AvahiClient *client, AvahiClientState state, void *userdata) {
    auto *a = static_cast<Advertiser *>(userdata);
    if (state == AVAHI_CLIENT_S_RUNNING) registerService(a, client);
    else if (state == AVAHI_CLIENT_S_COLLISION || state == AVAHI_CLIENT_S_REGISTERING) {
        if (a->group) avahi_entry_group_reset(a->group);
    }
}

}  // namespace

// A dual-stack socket always means Both. Otherwise any colon in the host marks IPv6, and a host
// without one is taken as IPv4.
AdvertiseFamilies advertiseFamilies(const std::string &host, bool dualStack) {
    if (dualStack) return AdvertiseFamilies::Both;
    return host.find(':') != std::string::npos ? AdvertiseFamilies::Ipv6 : AdvertiseFamilies::Ipv4;
}

// Order of steps: fill the record, create the poll, create the client on it, then start the poll
// thread. Each failure frees whatever was already built through advertiseStop and returns null
// with *message set.
Advertiser *advertiseStart(const DeviceDescription &device, int port, AdvertiseFamilies families,
                           std::string *message) {
    auto *a = new Advertiser;
    // AVAHI_PROTO_UNSPEC publishes the service over both IPv4 and IPv6.
    a->protocol = families == AdvertiseFamilies::Ipv4   ? AVAHI_PROTO_INET
                  : families == AdvertiseFamilies::Ipv6 ? AVAHI_PROTO_INET6
                                                        : AVAHI_PROTO_UNSPEC;
    a->device = device;
    a->port = port;
    // The first name tried is the make and the model joined by a space.
    a->name = avahi_strdup((device.make + " " + device.model).c_str());
    a->poll = avahi_threaded_poll_new();
    int error = 0;
    if (a->poll) {
        // The callback can run before avahi_client_new returns: keep the
        // poll thread off until the client pointer is stored.
        a->client = avahi_client_new(avahi_threaded_poll_get(a->poll), static_cast<AvahiClientFlags>(0),
                                     clientCallback, a, &error);
    }
    // The message tells a poll that could not be created apart from a client the daemon refused,
    // which gives Avahi's error text.
    if (!a->poll || !a->client) {
        *message = std::string("no DNS-SD announcement: ") +
                   (a->poll ? avahi_strerror(error) : "cannot create the Avahi poll") +
                   " (is avahi-daemon running?)";
        advertiseStop(a);
        return nullptr;
    }
    if (avahi_threaded_poll_start(a->poll) < 0) {
        *message = "no DNS-SD announcement: cannot start the Avahi thread";
        advertiseStop(a);
        return nullptr;
    }
    *message = "announced as _uscan._tcp \"" + std::string(a->name) + "\" on port " + std::to_string(port) +
               (families == AdvertiseFamilies::Both ? " over IPv4 and IPv6"
                : families == AdvertiseFamilies::Ipv4 ? " over IPv4" : " over IPv6");
    return a;
}

// Accepts null and a partly built record, since the failure paths of advertiseStart call it too.
// The poll thread is stopped first, so no callback runs while the client is being freed.
void advertiseStop(Advertiser *a) {
    if (!a) return;
    if (a->poll) avahi_threaded_poll_stop(a->poll);
    if (a->client) avahi_client_free(a->client);  // frees the entry group too
    if (a->poll) avahi_threaded_poll_free(a->poll);
    // The name is freed last, after the client that could still rename it is gone.
    avahi_free(a->name);
    delete a;
}

}  // namespace scand
