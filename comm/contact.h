// Contact record: whom a connection talks to and how (protocol, partner,
// local address and ports, service quality, server program, multicast group).
// Every comm_desc owns one; the report sender keeps and compares them.
// Texts are always NUL-terminated within their arrays.
#pragma once
#include "foundation/basic_types.h"

inline constexpr u32 COMM_PARTNER_SIZE = 64;
inline constexpr u32 COMM_SERVICE_QUALITY_SIZE = 64;
inline constexpr u32 COMM_SERVER_PROGRAM_SIZE = 64;
inline constexpr u32 COMM_MULTICAST_ADDRESS_SIZE = 46;

inline constexpr u8 QOS_TYPE_NONE = 0;
inline constexpr u8 QOS_TYPE_TEMPLATE = 1;
inline constexpr u8 QOS_TYPE_FLOWSPEC = 2;
inline constexpr u8 QOS_TYPE_TOS = 3;

// Flow specification, host order.
struct contact_flowspec {
    u32 token_rate;
    u32 token_bucket_size;
    u32 peak_bandwidth;
    u32 latency;
    u32 delay_variation;
    u32 service_type;
    u32 max_sdu_size;
    u32 min_policed_size;
};

union contact_service_quality {
    char text[68];  // QoS template name (types 0 and 1)
    contact_flowspec flowspec;  // type 2
};

struct contact_desc {
    u8 protocol;
    char partner[COMM_PARTNER_SIZE + 1];
    char local_address[COMM_PARTNER_SIZE + 1];
    char local_address_aux[COMM_PARTNER_SIZE + 1];  // emptied whenever local_address is set
    contact_service_quality service_quality;
    u8 service_quality_type;
    char server_program[COMM_SERVER_PROGRAM_SIZE + 1];
    char local_port[COMM_SERVER_PROGRAM_SIZE + 1];  // after an accept: the partner's port
    char multicast_address[COMM_MULTICAST_ADDRESS_SIZE + 1];
    u16 multicast_port;
    u8 partner_version;
    u32 tos;
    u8 alt_valid;
    char alt_partner[COMM_PARTNER_SIZE + 1];
    char alt_local_address[COMM_PARTNER_SIZE + 1];
    u8 alt_protocol;
};

contact_desc* contact_create();
void contact_free(contact_desc* contact);
// 0 when equal. Order and results: protocol (1), partner (string comparison),
// local_address only when the second local addresses differ, server program,
// service quality as text, multicast address, multicast port (1).
int contact_compare(const contact_desc* a, const contact_desc* b);
// Copies text into a field of `size` bytes, cut to size - 1 characters; nullptr empties.
void contact_copy_text(char* field, u32 size, const char* text);
