// The device stand-in of the Windows tests: in place of the kernel driver,
// the test process answers the library's CreateFileA, DeviceIoControl,
// ReadFile, WriteFile and CloseHandle on "\\.\DO418Z0". Every argument is
// checked as strictly as the driver would check it (name, access, share
// mode, disposition, control code, the 16-byte BridgeRequest with its
// reserved field, output buffer and length, each chunk's announced count and
// direction); a call that breaks a rule is refused and noted. A call that
// passes goes on to do418z-simd over loopback TCP as one request of the
// device protocol, so the virtual scanner does the rest.
//
// The library opens its device while it is being loaded (DllMain), before a
// test could touch the library's import table. So the stand-in is put into
// KERNEL32's export table before the library is loaded: the loader then
// fills the library's imports with the stand-in's functions (the test
// checks that it did). Handles that are not the device's go on to the real
// functions, so everything else in the process works as before.
#pragma once
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace standin {

constexpr DWORD CONTROL_RECEIVE = 0x8000200C;
constexpr DWORD CONTROL_SEND = 0x80002010;
constexpr uint32_t MAX_CHUNK = 61440;

#pragma pack(push, 1)
struct BridgeRequest {
    uint32_t code;
    uint32_t length;
    uint32_t dataAddress;
    uint32_t reserved;
};
#pragma pack(pop)

struct State {
    uint16_t port = 0;           // do418z-simd's TCP port; 0: no device anywhere
    HANDLE device = nullptr;     // the open device's handle (a real event, as a token)
    SOCKET link = INVALID_SOCKET;
    bool announced = false;
    uint8_t announcedDirection = 0;
    uint32_t announcedCount = 0;
    uint32_t opens = 0;          // CreateFileA calls on a DO418Z name
    uint32_t requests = 0;       // requests passed on to the daemon
    uint32_t bulkSetups = 0;     // of which request 0x82
    std::vector<std::string> violations;
    // The real functions.
    decltype(&CreateFileA) realCreateFileA = nullptr;
    decltype(&DeviceIoControl) realDeviceIoControl = nullptr;
    decltype(&ReadFile) realReadFile = nullptr;
    decltype(&WriteFile) realWriteFile = nullptr;
    decltype(&CloseHandle) realCloseHandle = nullptr;
};

inline State &state() {
    static State s;
    return s;
}

inline BOOL refuse(const std::string &why) {
    state().violations.push_back(why);
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

inline bool sendAll(SOCKET s, const void *data, uint32_t length) {
    auto *p = static_cast<const char *>(data);
    while (length > 0) {
        int sent = send(s, p, int(length), 0);
        if (sent <= 0) return false;
        p += sent;
        length -= uint32_t(sent);
    }
    return true;
}

inline bool receiveAll(SOCKET s, void *data, uint32_t length) {
    auto *p = static_cast<char *>(data);
    while (length > 0) {
        int got = recv(s, p, int(length), 0);
        if (got <= 0) return false;
        p += got;
        length -= uint32_t(got);
    }
    return true;
}

// One request of the device protocol: header {op, a, b}, payload, then the
// status byte and, when accepted, the reply.
inline bool forward(uint32_t op, uint32_t a, uint32_t b, const void *payload, uint32_t payloadLength, void *reply,
                    uint32_t replyLength) {
    State &st = state();
    if (st.link == INVALID_SOCKET) return false;
    ++st.requests;
    uint32_t header[3] = {op, a, b};  // the machine is little-endian like the protocol
    uint8_t status = 0;
    if (!sendAll(st.link, header, sizeof header) || (payloadLength > 0 && !sendAll(st.link, payload, payloadLength)) ||
        !receiveAll(st.link, &status, 1) || status > 1 || (status == 1 && replyLength > 0 && !receiveAll(st.link, reply, replyLength))) {
        closesocket(st.link);
        st.link = INVALID_SOCKET;
        return false;
    }
    return status == 1;
}

inline bool isDevice(HANDLE handle) {
    return handle != nullptr && handle == state().device;
}

inline HANDLE WINAPI fakeCreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                     DWORD disposition, DWORD flags, HANDLE templateFile) {
    State &st = state();
    const char prefix[] = "\\\\.\\DO418Z";
    if (name == nullptr || std::strncmp(name, prefix, sizeof prefix - 1) != 0)
        return st.realCreateFileA(name, access, share, security, disposition, flags, templateFile);
    ++st.opens;
    const char *digits = name + sizeof prefix - 1;
    char *end = nullptr;
    long instance = std::strtol(digits, &end, 10);
    bool plainNumber = *digits >= '0' && *digits <= '9' && *end == '\0' && (digits[0] != '0' || digits[1] == '\0');
    if (!plainNumber || instance > 126) {
        refuse(std::string("device name ") + name);
        return INVALID_HANDLE_VALUE;
    }
    if (access != (GENERIC_READ | GENERIC_WRITE) || share != (FILE_SHARE_READ | FILE_SHARE_WRITE) ||
        security != nullptr || disposition != OPEN_EXISTING || flags != 0 || templateFile != nullptr) {
        refuse("CreateFileA arguments");
        return INVALID_HANDLE_VALUE;
    }
    // Only instance 0 exists, and only while a daemon serves it; the driver
    // takes one opener at a time in this stand-in.
    if (instance != 0 || st.port == 0 || st.device != nullptr) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(st.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s == INVALID_SOCKET || connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        if (s != INVALID_SOCKET) closesocket(s);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    BOOL on = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof on);
    st.link = s;
    st.announced = false;
    st.device = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    return st.device;
}

inline BOOL WINAPI fakeCloseHandle(HANDLE handle) {
    State &st = state();
    if (isDevice(handle)) {
        if (st.link != INVALID_SOCKET) closesocket(st.link);
        st.link = INVALID_SOCKET;
        st.device = nullptr;
    }
    return st.realCloseHandle(handle);
}

inline BOOL WINAPI fakeDeviceIoControl(HANDLE handle, DWORD controlCode, LPVOID in, DWORD inLength, LPVOID out,
                                       DWORD outLength, LPDWORD returned, LPOVERLAPPED overlapped) {
    State &st = state();
    if (!isDevice(handle))
        return st.realDeviceIoControl(handle, controlCode, in, inLength, out, outLength, returned, overlapped);
    if (controlCode != CONTROL_SEND && controlCode != CONTROL_RECEIVE) return refuse("control code");
    if (in == nullptr || inLength != sizeof(BridgeRequest)) return refuse("input buffer length");
    if (overlapped != nullptr || returned == nullptr) return refuse("overlapped or returned count");
    BridgeRequest request;
    std::memcpy(&request, in, sizeof request);
    if (request.reserved != 0) return refuse("reserved field of BridgeRequest");
    if (request.code < 0x82 || request.code > 0x8B) return refuse("request code");
    if (request.length > 255) return refuse("request length");
    void *data = reinterpret_cast<void *>(uintptr_t(request.dataAddress));
    if (request.length > 0 && data == nullptr) return refuse("data address");
    *returned = 0;
    if (controlCode == CONTROL_SEND) {
        if (out != nullptr || outLength != 0) return refuse("output buffer of a send");
        if (request.code == 0x82) {
            if (request.length != 8) return refuse("BulkSetup length");
            const auto *setup = static_cast<const uint8_t *>(data);
            uint32_t count;
            std::memcpy(&count, setup + 4, 4);
            if (setup[0] > 1 || setup[1] != 0 || setup[2] != 0x80 || setup[3] != 0 || count > MAX_CHUNK)
                return refuse("BulkSetup record");
            ++st.bulkSetups;
            bool ok = forward(1, request.code, request.length, data, request.length, nullptr, 0);
            st.announced = ok;
            st.announcedDirection = setup[0];
            st.announcedCount = count;
            return ok;
        }
        return forward(1, request.code, request.length, data, request.length, nullptr, 0);
    }
    if (out != data || outLength != request.length) return refuse("output buffer of a receive");
    if (!forward(2, request.code, request.length, nullptr, 0, out, outLength)) return FALSE;
    *returned = outLength;
    return TRUE;
}

inline BOOL chunkAllowed(uint8_t direction, DWORD count, LPDWORD moved, LPOVERLAPPED overlapped) {
    State &st = state();
    if (overlapped != nullptr || moved == nullptr) return refuse("overlapped or moved count");
    if (!st.announced) return refuse("transfer without an announcement");
    st.announced = false;
    if (st.announcedDirection != direction) return refuse("transfer against the announced direction");
    if (st.announcedCount != count) return refuse("transfer of another count than announced");
    return TRUE;
}

inline BOOL WINAPI fakeWriteFile(HANDLE handle, LPCVOID data, DWORD count, LPDWORD moved, LPOVERLAPPED overlapped) {
    State &st = state();
    if (!isDevice(handle)) return st.realWriteFile(handle, data, count, moved, overlapped);
    if (!chunkAllowed(1, count, moved, overlapped)) return FALSE;
    if (count > 0 && data == nullptr) return refuse("write buffer");
    if (!forward(3, count, 0, data, count, nullptr, 0)) return FALSE;
    *moved = count;
    return TRUE;
}

inline BOOL WINAPI fakeReadFile(HANDLE handle, LPVOID data, DWORD count, LPDWORD moved, LPOVERLAPPED overlapped) {
    State &st = state();
    if (!isDevice(handle)) return st.realReadFile(handle, data, count, moved, overlapped);
    if (!chunkAllowed(0, count, moved, overlapped)) return FALSE;
    if (count > 0 && data == nullptr) return refuse("read buffer");
    if (!forward(4, count, 0, nullptr, 0, data, count)) return FALSE;
    *moved = count;
    return TRUE;
}

// Points KERNEL32's export of `name` at `replacement`.
inline bool patchExport(HMODULE module, const char *name, void *replacement) {
    auto *base = reinterpret_cast<uint8_t *>(module);
    auto *dos = reinterpret_cast<IMAGE_DOS_HEADER *>(base);
    auto *nt = reinterpret_cast<IMAGE_NT_HEADERS32 *>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    auto *exports = reinterpret_cast<IMAGE_EXPORT_DIRECTORY *>(base + dir.VirtualAddress);
    auto *names = reinterpret_cast<DWORD *>(base + exports->AddressOfNames);
    auto *ordinals = reinterpret_cast<WORD *>(base + exports->AddressOfNameOrdinals);
    auto *functions = reinterpret_cast<DWORD *>(base + exports->AddressOfFunctions);
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
        if (std::strcmp(reinterpret_cast<const char *>(base + names[i]), name) != 0) continue;
        DWORD *slot = &functions[ordinals[i]];
        DWORD old = 0;
        if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old)) return false;
        // Relative to the module base, modulo 2^32: any address is reachable.
        *slot = DWORD(uintptr_t(replacement) - uintptr_t(base));
        VirtualProtect(slot, sizeof *slot, old, &old);
        return true;
    }
    return false;
}

// Installs the stand-in for a daemon on 127.0.0.1:port (0: no device). To be
// called before the library is loaded.
inline bool install(uint16_t port) {
    State &st = state();
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return false;
    st.port = port;
    // This program's own imports were bound before the patch: the real ones.
    st.realCreateFileA = &CreateFileA;
    st.realDeviceIoControl = &DeviceIoControl;
    st.realReadFile = &ReadFile;
    st.realWriteFile = &WriteFile;
    st.realCloseHandle = &CloseHandle;
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    return patchExport(kernel, "CreateFileA", reinterpret_cast<void *>(&fakeCreateFileA)) &&
           patchExport(kernel, "DeviceIoControl", reinterpret_cast<void *>(&fakeDeviceIoControl)) &&
           patchExport(kernel, "ReadFile", reinterpret_cast<void *>(&fakeReadFile)) &&
           patchExport(kernel, "WriteFile", reinterpret_cast<void *>(&fakeWriteFile)) &&
           patchExport(kernel, "CloseHandle", reinterpret_cast<void *>(&fakeCloseHandle));
}

// The address the loader put into `library`'s import slot for `dllName`!`name`.
inline void *importedAddress(HMODULE library, const char *dllName, const char *name) {
    auto *base = reinterpret_cast<uint8_t *>(library);
    auto *nt = reinterpret_cast<IMAGE_NT_HEADERS32 *>(base + reinterpret_cast<IMAGE_DOS_HEADER *>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY &dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto *entry = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR *>(base + dir.VirtualAddress); entry->Name != 0;
         ++entry) {
        if (_stricmp(reinterpret_cast<const char *>(base + entry->Name), dllName) != 0) continue;
        auto *lookup = reinterpret_cast<IMAGE_THUNK_DATA32 *>(base + entry->OriginalFirstThunk);
        auto *bound = reinterpret_cast<IMAGE_THUNK_DATA32 *>(base + entry->FirstThunk);
        for (; lookup->u1.AddressOfData != 0; ++lookup, ++bound) {
            if (lookup->u1.Ordinal & IMAGE_ORDINAL_FLAG32) continue;
            auto *byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME *>(base + lookup->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char *>(byName->Name), name) == 0)
                return reinterpret_cast<void *>(uintptr_t(bound->u1.Function));
        }
    }
    return nullptr;
}

// True when every device call of `library` reaches the stand-in.
inline bool libraryUsesStandIn(HMODULE library) {
    return importedAddress(library, "KERNEL32.dll", "CreateFileA") == reinterpret_cast<void *>(&fakeCreateFileA) &&
           importedAddress(library, "KERNEL32.dll", "DeviceIoControl") == reinterpret_cast<void *>(&fakeDeviceIoControl) &&
           importedAddress(library, "KERNEL32.dll", "ReadFile") == reinterpret_cast<void *>(&fakeReadFile) &&
           importedAddress(library, "KERNEL32.dll", "WriteFile") == reinterpret_cast<void *>(&fakeWriteFile) &&
           importedAddress(library, "KERNEL32.dll", "CloseHandle") == reinterpret_cast<void *>(&fakeCloseHandle);
}

}  // namespace standin
