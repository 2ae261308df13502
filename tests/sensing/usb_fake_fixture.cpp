/*
 * Functions with libusb's signatures, gathered in one table and registered with the driver, answer
 * from a single heap-allocated state that a test scripts beforehand and inspects afterwards. The
 * device pointers they give out are the addresses of entries in the state's device queue, while
 * context and handle both point at one dummy integer that is never read. Whatever touches the
 * scripts or counters holds the state's mutex; the descriptor read goes straight to the device
 * entry without it. installFakeUsb() has to run first, as the state pointer is null until then.
 */
#include "sensing/usb_fake.h"

#include <algorithm>
#include <cstring>

#include "sensing/usb_device.h"

namespace sensing_test {

namespace {

FakeUsbState *s_state = nullptr;
int s_handleToken;

// Undoes the cast made in fakeGetDeviceList, so it is valid only for pointers from that list, and
// only while the entry stays in the deque.
FakeUsbDevice *asDevice(libusb_device *d) { return reinterpret_cast<FakeUsbDevice *>(d); }

int fakeInit(libusb_context **ctx) {
    std::lock_guard<std::mutex> g(s_state->lock);
    *ctx = reinterpret_cast<libusb_context *>(&s_handleToken);
    return s_state->initRc;
}

void fakeExit(libusb_context *) {
    std::lock_guard<std::mutex> g(s_state->lock);
    ++s_state->exits;
}

ssize_t fakeGetDeviceList(libusb_context *, libusb_device ***list) {
    std::lock_guard<std::mutex> g(s_state->lock);
    if (s_state->listFails) {
        return -1;
    }
    // One slot more than there are devices, for the closing null: two devices take three pointers,
    // yet the function returns 2.
    auto *l = new libusb_device *[s_state->devices.size() + 1];
    for (size_t i = 0; i < s_state->devices.size(); ++i) {
        l[i] = reinterpret_cast<libusb_device *>(&s_state->devices[i]);
    }
    l[s_state->devices.size()] = nullptr;
    *list = l;
    return static_cast<ssize_t>(s_state->devices.size());
}

void fakeFreeDeviceList(libusb_device **list, int unref) {
    std::lock_guard<std::mutex> g(s_state->lock);
    ++s_state->listsFreed;
    if (unref) {
        ++s_state->listsFreedWithUnref;
    }
    // Frees the pointer array alone, since the devices belong to the state. The unref flag is
    // counted but does not change refs.
    delete[] list;
}

int fakeGetDeviceDescriptor(libusb_device *d, struct libusb_device_descriptor *desc) {
    FakeUsbDevice *dev = asDevice(d);
    if (dev->descriptorFails) {
        return -1;
    }
    std::memset(desc, 0, sizeof(*desc));
    desc->idVendor = dev->vid;
    desc->idProduct = dev->pid;
    return 0;
}

libusb_device *fakeRefDevice(libusb_device *d) {
    std::lock_guard<std::mutex> g(s_state->lock);
    ++s_state->refs;
    return d;
}

void fakeUnrefDevice(libusb_device *) {
    std::lock_guard<std::mutex> g(s_state->lock);
    --s_state->refs;
}

int fakeOpen(libusb_device *d, libusb_device_handle **handle) {
    std::lock_guard<std::mutex> g(s_state->lock);
    ++s_state->opens;
    // Noted before openRc is looked at, so a failed open still shows which device was tried.
    for (size_t i = 0; i < s_state->devices.size(); ++i) {
        if (&s_state->devices[i] == asDevice(d)) {
            s_state->openedIndex = static_cast<int>(i);
        }
    }
    if (s_state->openRc < 0) {
        return s_state->openRc;
    }
    *handle = reinterpret_cast<libusb_device_handle *>(&s_handleToken);
    return 0;
}

void fakeClose(libusb_device_handle *) {
    std::lock_guard<std::mutex> g(s_state->lock);
    ++s_state->closes;
}

int fakeClaim(libusb_device_handle *, int iface) {
    std::lock_guard<std::mutex> g(s_state->lock);
    s_state->claims.push_back(iface);
    if (s_state->claimRcs.empty()) {
        return 0;
    }
    int rc = s_state->claimRcs.front();
    s_state->claimRcs.pop_front();
    return rc;
}

int fakeDetach(libusb_device_handle *, int iface) {
    std::lock_guard<std::mutex> g(s_state->lock);
    s_state->detaches.push_back(iface);
    return 0;
}

int fakeBulk(libusb_device_handle *, unsigned char ep, unsigned char *data, int length, int *transferred,
             unsigned int timeoutMs) {
    std::lock_guard<std::mutex> g(s_state->lock);
    s_state->endpoints.push_back(ep);
    s_state->timeouts.push_back(timeoutMs);
    *transferred = 0;
    // Bit 7 of a USB endpoint address marks the IN direction: 0x81 reads, 0x02 writes.
    if (ep & 0x80) {
        ++s_state->reads;
        if (s_state->in.empty()) {
            return s_state->emptyReadRc;
        }
        FakeInChunk &c = s_state->in.front();
        size_t n = std::min(c.bytes.size(), static_cast<size_t>(length));
        if (n > 0) {
            std::memcpy(data, c.bytes.data(), n);
        }
        *transferred = static_cast<int>(n);
        // With 10 scripted bytes and reads of 4, the reads return 4, 4 and 2 bytes; the first two
        // give 0 and the third gives the chunk's rc.
        if (n < c.bytes.size()) {
            c.bytes.erase(c.bytes.begin(), c.bytes.begin() + static_cast<long>(n));
            return 0;
        }
        // Copied first because pop_front() destroys the chunk that c refers to.
        int rc = c.rc;
        s_state->in.pop_front();
        return rc;
    }
    s_state->writes.emplace_back(data, data + length);
    FakeOutResult r;
    if (!s_state->out.empty()) {
        r = s_state->out.front();
        s_state->out.pop_front();
    }
    *transferred = r.moved < 0 ? length : std::min(r.moved, length);
    return r.rc;
}

// Filled by position, so the order must follow the members of T_SensingUsbOps.
const KRO::ULKA::T_SensingUsbOps s_fakeOps = {
    fakeInit,  fakeExit,  fakeGetDeviceList, fakeFreeDeviceList, fakeGetDeviceDescriptor, fakeRefDevice,
    fakeUnrefDevice, fakeOpen, fakeClose, fakeClaim, fakeDetach, fakeBulk,
};

}  // namespace

FakeUsbState &installFakeUsb() {
    // References returned by an earlier install dangle from here on.
    delete s_state;
    s_state = new FakeUsbState();
    KRO::ULKA::UlkaSensingUsb_RegOps(&s_fakeOps);
    return *s_state;
}

FakeUsbState &fakeUsb() { return *s_state; }

// The state stays allocated, so fakeUsb() can still be read afterwards.
void uninstallFakeUsb() { KRO::ULKA::UlkaSensingUsb_RegOps(nullptr); }

}  // namespace sensing_test
