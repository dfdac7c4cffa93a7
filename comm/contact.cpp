// Contact record. Only the in-memory form exists: nothing in the endpoint
// writes or reads a contact's file or packed forms.
#include "comm/contact.h"
#include <cstring>
#include <new>
#include "foundation/memory.h"

static const char SRC_ID[] = "contact.cpp r1";

contact_desc* contact_create() {
    void* memory = memory_alloc(sizeof(contact_desc), SRC_ID, __LINE__);
    if (memory == nullptr) return nullptr;
    std::memset(memory, 0, sizeof(contact_desc));
    return new (memory) contact_desc;
}

void contact_free(contact_desc* contact) {
    if (contact != nullptr) memory_free(contact);
}

void contact_copy_text(char* field, u32 size, const char* text) {
    if (size == 0) return;
    if (text == nullptr) {
        field[0] = '\0';
        return;
    }
    std::size_t length = strnlen(text, size - 1);
    std::memmove(field, text, length);
    field[length] = '\0';
}

int contact_compare(const contact_desc* a, const contact_desc* b) {
    if (a->protocol != b->protocol) return 1;
    if (int r = std::strcmp(a->partner, b->partner); r != 0) return r;
    // The first local address only counts when the second ones differ: the
    // report sender treats two routes of one console as the same console.
    if (std::strcmp(a->local_address_aux, b->local_address_aux) != 0) {
        if (int r = std::strcmp(a->local_address, b->local_address); r != 0) return r;
    }
    if (int r = std::strcmp(a->server_program, b->server_program); r != 0) return r;
    if (int r = strncmp(a->service_quality.text, b->service_quality.text,
                        sizeof(a->service_quality.text));
        r != 0)
        return r;
    if (int r = std::strcmp(a->multicast_address, b->multicast_address); r != 0) return r;
    if (a->multicast_port != b->multicast_port) return 1;
    return 0;
}
