// File queues and the dispatch of a transfer to its engine.
//
// A queue is a transfer record in a_queue[n] whose `head` list holds the
// queued names; fsend consumes it whole. freceive makes a fresh record with
// its receive buffer for the length of one call. Either way the port's
// `xfer` refers to the record only while the engine runs.
#include <cstring>

#include "platform/pc.h"
#include "xfer/engines.h"
#include "xfer/xfer.h"

XferRecord* a_queue[XFER_QUEUES] = {};

namespace {

bool queue_number_ok(std::int16_t n) { return n >= 0 && n < XFER_QUEUES; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// stricmp semantics: equal ignoring the case of ASCII letters.
bool names_equal_nocase(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (ascii_lower(*a) != ascii_lower(*b)) return false;
    }
    return *a == *b;
}

XferRecord* new_record() { return static_cast<XferRecord*>(pc_calloc(sizeof(XferRecord))); }

// Frees a queue's entries and the record itself.
void release_record(XferRecord* xr) {
    if (xr == nullptr) return;
    if (xr->head != nullptr) (void)ll_delete_list(&xr->head->link);
    ffreebuf_(xr);
    pc_free(xr);
}

}  // namespace

std::int16_t fqueue(std::int16_t n, const char* name) {
    if (!queue_number_ok(n)) return -1;
    // The entry holds 83 characters; a longer name is refused, not cut: a cut
    // name would queue some other file, or none.
    if (name == nullptr || ::strnlen(name, XFER_ENTRY_NAME_SIZE) > XFER_MAX_QUEUED_NAME) {
        return ERR_NAME_TOO_LONG;
    }
    const FHANDLE fh = vdx_file_open_(name, VF_SEND);
    if (fh == 0) return ERR_NO_FILE;
    (void)vdx_file_close_(fh);

    XferRecord* xr = a_queue[n];
    if (xr == nullptr) {
        xr = new_record();
        if (xr == nullptr) return ERR_NO_MEMORY;
        a_queue[n] = xr;
    }
    auto* entry = static_cast<XferQueueEntry*>(pc_calloc(sizeof(XferQueueEntry)));
    if (entry == nullptr) {
        if (xr->head == nullptr) {
            pc_free(xr);
            a_queue[n] = nullptr;
        }
        return ERR_NO_MEMORY;
    }
    if (xr->count == 0 || xr->head == nullptr) {
        xr->head = entry;
    } else if (ll_append_link(&xr->head->link, &entry->link) != 0) {
        pc_free(entry);
        return -1;
    }
    std::memcpy(entry->name, name, std::strlen(name) + 1);
    ++xr->count;
    return 0;
}

std::int16_t funqueue(std::int16_t n, const char* name) {
    if (!queue_number_ok(n) || name == nullptr) return ERR_NO_FILE;
    XferRecord* xr = a_queue[n];
    if (xr == nullptr || xr->head == nullptr) return ERR_NO_FILE;

    XferQueueEntry* e = xr->head;
    while (e != nullptr && !names_equal_nocase(e->name, name)) e = xq_next(e);
    if (e == nullptr) return ERR_NO_FILE;

    // The record's name and current entry must not outlive the entry.
    if (xr->current == e) xr->current = nullptr;
    if (xr->name == e->name) xr->name = nullptr;
    if (e == xr->head) {
        // ll_delete_link refuses a first link: the next entry takes over.
        XferQueueEntry* next = xq_next(e);
        if (next != nullptr) next->link.prev = nullptr;
        xr->head = next;
        pc_free(e);
    } else {
        (void)ll_delete_link(&e->link);
    }
    if (xr->count > 0) --xr->count;
    return 0;
}

std::int16_t fsend(hPORT port, std::int16_t n, std::int16_t protocol, std::uint16_t size,
                   xfer_callback_t callback) {
    if (!queue_number_ok(n)) return ERR_NO_FILE;
    XferRecord* xr = a_queue[n];
    if (xr == nullptr) return ERR_NO_FILE;
    if (xr->count == 0) {
        port->xfer_result = ERR_NO_FILE;
        return -1;
    }
    port->xfer = xr;
    port->queue_index = static_cast<std::uint16_t>(n);

    std::int16_t result = -1;
    if (const XferEngine* engine = xfer_find_engine(protocol); engine != nullptr) {
        result = engine->send(port, protocol, size, callback);
    }
    if (result < 0) result = -1;

    // The queue is consumed by this send: unsent files go with it. The engine
    // may have left a file open if it failed between reads.
    if (xr->handle != 0) {
        (void)vdx_file_close_(xr->handle);
        xr->handle = 0;
    }
    release_record(xr);
    a_queue[n] = nullptr;
    port->xfer = nullptr;
    return result;
}

std::int16_t freceive(hPORT port, std::int16_t protocol, std::uint16_t size,
                      xfer_callback_t callback) {
    if (port->xfer != nullptr) {
        ffreebuf_(port->xfer);
        pc_free(port->xfer);
        port->xfer = nullptr;
    }
    XferRecord* xr = new_record();
    if (xr == nullptr) return ERR_NO_MEMORY;
    port->xfer = xr;
    xr->count = 0;
    if (c_calloc_(xr, size) != 0) {
        pc_free(xr);
        port->xfer = nullptr;
        return ERR_NO_MEMORY;
    }
    const std::int16_t saved_kbd_clear = kbd_clear_;
    kbd_clear_ = 1;
    if (callback != nullptr) xr->callback = callback;

    std::int16_t result = 0;
    if (const XferEngine* engine = xfer_find_engine(protocol); engine != nullptr) {
        result = engine->receive(port, protocol, size, callback);
    }

    ffreebuf_(xr);
    pc_free(xr);
    port->xfer = nullptr;
    kbd_clear_ = saved_kbd_clear;
    return result < 0 ? -1 : 0;
}
