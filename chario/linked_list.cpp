// Doubly linked lists of heap links. A list is handled through its first
// link; the caller allocates links (pc_calloc) and the delete calls free them.
#include <cstdint>

#include "chario/chario.h"

std::int16_t ll_append_link(Link* list, Link* link) {
    if (list == nullptr) return -1;
    Link* last = list;
    while (last->next != nullptr) last = last->next;
    link->next = nullptr;
    link->prev = last;
    last->next = link;
    return 0;
}

std::int16_t ll_insert_link(Link* after, Link* link) {
    if (after == nullptr) return -1;
    link->next = after->next;
    link->prev = after;
    if (after->next != nullptr) after->next->prev = link;
    after->next = link;
    return 0;
}

// A first link (no prev) is refused: the list is known by it.
std::int16_t ll_delete_link(Link* link) {
    if (link == nullptr) return 0;
    if (link->prev == nullptr) return -1;
    link->prev->next = link->next;
    if (link->next != nullptr) link->next->prev = link->prev;
    pc_free(link);
    return 0;
}

std::int16_t ll_delete_list(Link* list) {
    while (list != nullptr) {
        Link* next = list->next;
        pc_free(list);
        list = next;
    }
    return 0;
}

std::int32_t ll_count_links(Link* list) {
    std::int32_t n = 0;
    for (Link* p = list; p != nullptr; p = p->next) ++n;
    return n;
}

Link* ll_find_link(Link* list, Link* link) {
    for (Link* p = list; p != nullptr; p = p->next) {
        if (p == link) return p;
    }
    return nullptr;
}

// The link n next-steps from list (0: list itself); null past the end or
// for a negative n.
Link* ll_find_linknum(Link* list, std::int32_t n) {
    if (n < 0) return nullptr;
    Link* p = list;
    while (p != nullptr && n > 0) {
        p = p->next;
        --n;
    }
    return p;
}
