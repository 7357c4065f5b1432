// The loader thread and the hand-over of channel loads.
#include "loader.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "channel_own.h"
#include "codec.h"

namespace {

// How long the loader sleeps at most before it looks for the stop again.
constexpr std::chrono::milliseconds LOADER_IDLE_LOOK{500};

// One channel's exchange with the loader; guarded by loaderLock, which is never held while a file
// is read.
struct LoadSlot {
    u32 ticket = 0;        // of the latest request
    bool requested = false;
    bool ready = false;    // `load` holds the load of `readyTicket`
    u32 readyTicket = 0;
    ChannelLoad load;
};

std::mutex loaderLock;
std::condition_variable loaderWake;
LoadSlot slots[QOVAMP_MAX_CHANNELS];
bool stopping = false;
bool running = false;
std::thread loaderThread;

// Loads handed over by the main thread; guarded by channelLock, as the enables that take them.
struct HandedLoad {
    bool present = false;
    ChannelLoad load;
};
HandedLoad handed[QOVAMP_MAX_CHANNELS];

void dropReady(LoadSlot& slot) {
    if (slot.ready) {
        ChannelLoadDiscard(&slot.load);
        slot.ready = false;
    }
}

// The loader: serves the channels' requests in turn until it is stopped.
void loaderMain() {
    std::unique_lock<std::mutex> hold(loaderLock);
    while (!stopping) {
        bool served = false;
        for (u8 channel = 0; channel < QOVAMP_MAX_CHANNELS && !stopping; channel++) {
            LoadSlot& slot = slots[channel];
            if (!slot.requested) {
                continue;
            }
            slot.requested = false;
            const u32 ticket = slot.ticket;
            hold.unlock();
            ChannelLoad load;
            ChannelLoadRead(channel, &load);
            hold.lock();
            served = true;
            if (ticket == slot.ticket) {
                dropReady(slot);
                slot.load = std::move(load);
                slot.readyTicket = ticket;
                slot.ready = true;
            } else {
                ChannelLoadDiscard(&load);   // asked again meanwhile: that load is read next
            }
        }
        if (!served) {
            loaderWake.wait_for(hold, LOADER_IDLE_LOOK);
        }
    }
}

bool loaderRunning() {
    std::lock_guard<std::mutex> hold(loaderLock);
    return running;
}

// Asks the loader for a new load of the channel; the ticket to take it with. A load asked for
// earlier and not taken is dropped.
u32 requestLoad(u8 channel) {
    std::lock_guard<std::mutex> hold(loaderLock);
    LoadSlot& slot = slots[channel];
    dropReady(slot);
    slot.ticket++;
    slot.requested = true;
    loaderWake.notify_one();
    return slot.ticket;
}

// True and *out once the load of the ticket is there.
bool takeReady(u8 channel, u32 ticket, ChannelLoad* out) {
    std::lock_guard<std::mutex> hold(loaderLock);
    LoadSlot& slot = slots[channel];
    if (!slot.ready || slot.readyTicket != ticket) {
        return false;
    }
    *out = std::move(slot.load);
    slot.load = ChannelLoad{};
    slot.ready = false;
    return true;
}

}  // namespace

void ChannelLoadRead(u8 channel, ChannelLoad* out) {
    *out = ChannelLoad{};
    if (channel >= QOVAMP_MAX_CHANNELS) {
        return;
    }
    qovamp_ChannelDefaults(channel, qovamp_OwnAddress(), &out->config);
    out->configRead = qovamp_ReadChannelConfig(channel, QOVAMP_SERVICE_NAME, &out->config);
    if (out->configRead == RESULT_SUCCESS && CodecLookup(out->config.codec) != nullptr) {
        PlaylistRead(channel, &out->playlist);
    }
}

void ChannelLoadDiscard(ChannelLoad* load) {
    PlaylistDiscard(&load->playlist);
    *load = ChannelLoad{};
}

bool LoaderStart(void) {
    std::lock_guard<std::mutex> hold(loaderLock);
    if (running) {
        return true;
    }
    stopping = false;
    try {
        loaderThread = std::thread(loaderMain);
    } catch (const std::system_error&) {
        return false;
    }
    running = true;
    return true;
}

void LoaderStop(void) {
    {
        std::lock_guard<std::mutex> hold(loaderLock);
        if (!running) {
            return;
        }
        stopping = true;
        loaderWake.notify_one();
    }
    loaderThread.join();
    std::lock_guard<std::mutex> hold(loaderLock);
    running = false;
    for (LoadSlot& slot : slots) {
        dropReady(slot);
        slot.requested = false;
    }
}

void ChannelLoadHand(u8 channel, ChannelLoad* load) {
    if (channel >= QOVAMP_MAX_CHANNELS) {
        ChannelLoadDiscard(load);
        return;
    }
    HandedLoad& slot = handed[channel];
    if (slot.present) {
        ChannelLoadDiscard(&slot.load);
    }
    slot.load = std::move(*load);
    slot.present = true;
    *load = ChannelLoad{};
}

u32 ChannelLoadTake(u8 channel, ChannelLoad* out) {
    ChannelOwn& own = channelOwn(channel);
    HandedLoad& slot = handed[channel % QOVAMP_MAX_CHANNELS];
    if (slot.present) {
        *out = std::move(slot.load);
        slot.load = ChannelLoad{};
        slot.present = false;
        own.loadWaiting = false;
        return LOAD_READY;
    }
    if (!loaderRunning()) {
        ChannelLoadRead(channel, out);
        own.loadWaiting = false;
        return LOAD_READY;
    }
    if (own.loadWaiting && takeReady(channel, own.loadTicket, out)) {
        own.loadWaiting = false;
        return LOAD_READY;
    }
    if (!own.loadWaiting) {
        own.loadTicket = requestLoad(channel);
        own.loadWaiting = true;
    }
    return LOAD_WAITING;
}
