/*
 * Checks the Blowfish primitives, the buffer functions built on them and the key file that
 * supplies their keys. Published vectors settle the primitives first; reference_encipher() then
 * uses those primitives to work out what cipher_encrypt_buffer() should give, so a broken
 * primitive shows in the vector tests. KeyFileTest writes key files into a temporary directory and
 * loads them into a key table shared by the whole process, which is why that table is wiped around
 * each test. Refusals are judged by return code and status messages. The last test compares a
 * record with the openssl command, and is skipped where that cannot run.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/cipher.h"
#include "foundation/message_numbers.h"
#include "temp_home.h"

namespace {

namespace fs = std::filesystem;

// Takes two digits per byte and drops an odd digit at the end; the text must be plain hex without
// separators.
std::vector<u8> from_hex(const std::string& text) {
    std::vector<u8> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<u8>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Writes capitals, which matters because results are compared as text and key files are searched
// for this form.
std::string to_hex(const u8* bytes, size_t size) {
    std::string out;
    char two[3];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(two, sizeof(two), "%02X", bytes[i]);
        out += two;
    }
    return out;
}

// Each byte is widened to u32 before its shift; a plain u8 would become a signed int, and a high
// byte shifted by 24 could overflow it.
u32 be32(const u8* p) {
    return (u32{p[0]} << 24) | (u32{p[1]} << 16) | (u32{p[2]} << 8) | u32{p[3]};
}

// Enciphers one block given as 16 hex digits with a key given in hex.
std::string encipher_block(const std::string& key_hex, const std::string& plain_hex,
                           bool decipher = false) {
    // The key length follows from the text, so 16 digits give an 8-byte key and 2 digits a 1-byte
    // key.
    std::vector<u8> key = from_hex(key_hex);
    std::vector<u8> block = from_hex(plain_hex);
    encrypt_context context;
    cipher_key_schedule(&context, key.data(), static_cast<u32>(key.size()));
    // The block's first four bytes are the left half, high byte first; the output below joins the
    // halves in the same order.
    u32 left = be32(block.data()), right = be32(block.data() + 4);
    // Both directions use the same schedule; only the block call differs.
    if (decipher) {
        cipher_block_decipher(&context, &left, &right);
    } else {
        cipher_block_encipher(&context, &left, &right);
    }
    // Two halves of eight digits and the NUL. The padding in %08X keeps leading zeros, without
    // which a half such as 0ACEAB0F would come out short.
    char out[17];
    std::snprintf(out, sizeof(out), "%08X%08X", left, right);
    return out;
}

TEST(BlowfishBlock, AgreesWithThePublishedVectors) {
    struct {
        const char* key;
        const char* plain;
        const char* cipher;
    } const vectors[] = {
        {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
        {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
        {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
        {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
        {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
        {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
        {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
        {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
        {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
        {"07A1133E4A0B2686", "0248D43806F67172", "1730E5778BEA1DA4"},
        {"3849674C2602319E", "51454B582DDF440A", "A25E7856CF2651EB"},
        {"04B915BA43FEB5B6", "42FD443059577FA2", "353882B109CE8F1A"},
        {"0113B970FD34F2CE", "059B5E0851CF143A", "48F4D0884C379918"},
        {"0170F175468FB5E6", "0756D8E0774761D2", "432193B78951FC98"},
        {"43297FAD38E373FE", "762514B829BF486A", "13F04154D69D1AE5"},
        {"07A7137045DA2A16", "3BDD119049372802", "2EEDDA93FFD39C79"},
        {"04689104C2FD3B2F", "26955F6835AF609A", "D887E0393C2DA6E3"},
        {"37D06BB516CB7546", "164D5E404F275232", "5F99D04F5B163969"},
        {"1F08260D1AC2465E", "6B056E18759F5CCA", "4A057A3B24D3977B"},
        {"584023641ABA6176", "004BD6EF09176062", "452031C1E4FADA8E"},
        {"025816164629B007", "480D39006EE762F2", "7555AE39F59B87BD"},
        {"49793EBC79B3258F", "437540C8698F3CFA", "53C55F9CB49FC019"},
        {"4FB05E1515AB73A7", "072D43A077075292", "7A8E7BFA937E89A3"},
        {"49E95D6D4CA229BF", "02FE55778117F12A", "CF9C5D7A4986ADB5"},
        {"018310DC409B26D6", "1D9D5C5018F728C2", "D1ABB290658BC778"},
        {"1C587F1C13924FEF", "305532286D6F295A", "55CB3774D13EF201"},
        {"0101010101010101", "0123456789ABCDEF", "FA34EC4847B268B2"},
        {"1F1F1F1F0E0E0E0E", "0123456789ABCDEF", "A790795108EA3CAE"},
        {"E0FEE0FEF1FEF1FE", "0123456789ABCDEF", "C39E072D9FAC631D"},
        {"0000000000000000", "FFFFFFFFFFFFFFFF", "014933E0CDAFF6E4"},
        {"FFFFFFFFFFFFFFFF", "0000000000000000", "F21E9A77B71C49BC"},
        {"0123456789ABCDEF", "0000000000000000", "245946885754369A"},
        {"FEDCBA9876543210", "FFFFFFFFFFFFFFFF", "6B5C5A9C5D9E0A5A"},
    };
    // Each vector is run both ways, so the expected cipher text serves as input for the second
    // check.
    for (const auto& v : vectors) {
        EXPECT_EQ(encipher_block(v.key, v.plain), v.cipher) << "key " << v.key;
        EXPECT_EQ(encipher_block(v.key, v.cipher, true), v.plain) << "key " << v.key;
    }
}

TEST(BlowfishKeySchedule, AgreesWithThePublishedVariableLengthKeys) {
    // Key lengths 1 to 24 taken from the front of one key, plaintext FEDCBA9876543210.
    const std::string key = "F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677";
    const char* const ciphers[24] = {
        "F9AD597C49DB005E", "E91D21C1D961A6D6", "E9C2B70A1BC65CF3", "BE1E639408640F05",
        "B39E44481BDB1E6E", "9457AA83B1928C0D", "8BB77032F960629D", "E87A244E2CC85E82",
        "15750E7A4F4EC577", "122BA70B3AB64AE0", "3A833C9AFFC537F6", "9409DA87A90F6BF2",
        "884F80625060B8B4", "1F85031C19E11968", "79D9373A714CA34F", "93142887EE3BE15C",
        "03429E838CE2D14B", "A4299E27469FF67B", "AFD5AED1C1BC96A8", "10851C0E3858DA9F",
        "E6F51ED79B9DB21F", "64A6E14AFD36B46F", "80C7D7D45A5479AD", "05044B62FA52D080",
    };
    // Two hex digits make one key byte: length 3 takes "F0E1D2" and is compared with ciphers[2].
    for (size_t length = 1; length <= 24; ++length) {
        EXPECT_EQ(encipher_block(key.substr(0, 2 * length), "FEDCBA9876543210"),
                  ciphers[length - 1])
            << "key length " << length;
    }
}

// The key material of a test installation: key N is bytes N*31 + i * 7 + 1.
std::vector<u8> test_key(u32 index) {
    // The length is asked for per index, so the test keys follow the table and not an assumed
    // common size.
    std::vector<u8> key(cipher_key_length(index));
    // The sum wraps at 256: key 9 starts with 9 * 31 + 1 = 280, stored as 24. Distinct starts let
    // a test notice when the wrong key was used.
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<u8>(index * 31 + i * 7 + 1);
    return key;
}

// Mixes what the loader has to accept: a comment line, an empty line, indentation, a comment after
// the key, and both line endings. A key's index comes from its place in the file; the number in
// the comment is only for people.
std::string key_file_text(const std::vector<std::vector<u8>>& keys) {
    std::string text = "# installation keys\n\n";
    for (size_t i = 0; i < keys.size(); ++i) {
        text += "  " + to_hex(keys[i].data(), keys[i].size()) + "  # key " + std::to_string(i);
        text += (i % 2) ? "\r\n" : "\n";
    }
    return text;
}

// One folder per test (removed with it); the process's key table is wiped
// before and after so no test sees another's keys.
class KeyFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_.ok());
        dir_ = home_.path();
        cipher_keys_forget();
        // The keys exist only in memory at this point. No file is written until a test calls
        // write_file(), and the first-use test depends on that.
        for (u32 i = 0; i < CIPHER_KEY_COUNT; ++i) keys_.push_back(test_key(i));
    }
    void TearDown() override { cipher_keys_forget(); }
    std::string write_file(const std::string& text, mode_t mode = 0600,
                           const std::string& name = CIPHER_KEY_FILE_NAME) {
        std::string path = dir_ + "/" + name;
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its mode changes and before it is loaded.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        // Set explicitly because the mode at creation depends on the umask, and rewriting an
        // existing file would keep its former mode.
        chmod(path.c_str(), mode);
        return path;
    }
    // Enciphers a copy of data with key `key` by the bare primitives.
    static std::vector<u8> reference_encipher(const std::vector<u8>& key, std::vector<u8> data) {
        encrypt_context context;
        cipher_key_schedule(&context, key.data(), static_cast<u32>(key.size()));
        // Only whole blocks are enciphered: of 45 bytes the first 40 change and the last 5 are
        // returned as they came.
        for (size_t off = 0; off + 8 <= data.size(); off += 8) {
            u32 l = be32(&data[off]), r = be32(&data[off + 4]);
            cipher_block_encipher(&context, &l, &r);
            for (int b = 0; b < 4; ++b) {
                // Puts the halves back high byte first, the reverse of be32(): b = 0 shifts by 24,
                // b = 3 by 0.
                data[off + b] = static_cast<u8>(l >> (24 - 8 * b));
                data[off + 4 + b] = static_cast<u8>(r >> (24 - 8 * b));
            }
        }
        return data;
    }
    // Callers pass the failing call itself as rc. The descriptor is a pointer read only in the
    // body, after that call has filled it, so the order in which the arguments are evaluated does
    // not matter.
    static void expect_file_error(const status_desc* s, tvn_rc rc, const std::string& path) {
        EXPECT_EQ(rc, TVN_RC_FILE_ERROR);
        EXPECT_EQ(s->return_code, TVN_RC_FILE_ERROR);
        EXPECT_EQ(s->primary.index, MSG_FILE_ERROR);
        EXPECT_EQ(s->advanced.index, MSG_FILE_NAME);
        // Must come before the next line, which reads the first replacement; a failure here leaves
        // only this helper, not the calling test.
        ASSERT_GE(s->advanced.repl_count, 1u);
        EXPECT_EQ(std::string(s->advanced.replacements[0]), path);
    }
    TempHome home_;  // also the program directory of the first-use test
    std::string dir_;
    std::vector<std::vector<u8>> keys_;
};

TEST_F(KeyFileTest, EachIndexUsesItsOwnKeyLine) {
    status_ptr status = status_make(STATUS_LOCATION_CLIENT);
    ASSERT_EQ(cipher_keys_load(write_file(key_file_text(keys_)).c_str(), status.get()), TVN_RC_OKAY);
    // 45 bytes are five blocks and a tail of five, so the comparison covers the enciphered part
    // and the part left clear.
    std::vector<u8> data(45);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(200 - i);
    for (u32 index = 0; index < CIPHER_KEY_COUNT; ++index) {
        // The buffer is enciphered in place, so each index starts from a fresh copy of the same
        // data.
        std::vector<u8> buffer = data;
        ASSERT_EQ(cipher_encrypt_buffer(buffer.data(), static_cast<u32>(buffer.size()), index, status.get()),
                  TVN_RC_OKAY);
        EXPECT_EQ(buffer, reference_encipher(keys_[index], data)) << "index " << index;
    }
}

TEST_F(KeyFileTest, RoundTripRestoresAndLeavesTheTailClear) {
    status_ptr status = status_make(STATUS_LOCATION_CLIENT);
    ASSERT_EQ(cipher_keys_load(write_file(key_file_text(keys_)).c_str(), status.get()), TVN_RC_OKAY);
    for (u32 index = 0; index < CIPHER_KEY_COUNT; ++index) {
        // Lengths 0 to 35 cover no block up to four blocks, and every possible tail from 0 to 7
        // bytes.
        for (u32 length = 0; length <= 35; ++length) {
            std::vector<u8> original(length);
            for (u32 i = 0; i < length; ++i) original[i] = static_cast<u8>(i + 1);
            std::vector<u8> buffer = original;
            ASSERT_EQ(cipher_encrypt_buffer(buffer.data(), length, index, status.get()), TVN_RC_OKAY);
            // Integer division rounds down to whole blocks: 35 / 8 * 8 = 32, leaving a tail of 3.
            const u32 whole = length / 8 * 8;
            EXPECT_TRUE(std::equal(buffer.begin() + whole, buffer.end(), original.begin() + whole))
                << "tail changed, length " << length;
            // Below 8 bytes nothing is enciphered and the two empty ranges would compare equal, so
            // the check for a change applies only from one block on.
            if (whole != 0) {
                EXPECT_FALSE(std::equal(buffer.begin(), buffer.begin() + whole, original.begin()))
                    << "blocks left clear, length " << length;
            }
            ASSERT_EQ(cipher_decrypt_buffer(buffer.data(), length, index, status.get()), TVN_RC_OKAY);
            EXPECT_EQ(buffer, original) << "index " << index << " length " << length;
        }
    }
}

TEST_F(KeyFileTest, RefusesAKeyIndexOutsideTheTable) {
    status_ptr loaded = status_make(STATUS_LOCATION_CLIENT);
    // Keys are loaded first so that the refusals below can only come from the index, not from an
    // absent key file.
    ASSERT_EQ(cipher_keys_load(write_file(key_file_text(keys_)).c_str(), loaded.get()), TVN_RC_OKAY);
    // 10 is the first index past the table, whose last is 9. The larger values would show an index
    // that is narrowed or treated as signed.
    const u32 bad_indices[] = {10, 11, 255, 0x7FFFFFFFu, CIPHER_NO_KEY_INDEX};
    for (u32 index : bad_indices) {
        for (int decipher = 0; decipher < 2; ++decipher) {
            // A new descriptor per call keeps a message of the previous round from passing as this
            // one's.
            status_ptr status = status_make(STATUS_LOCATION_CLIENT);
            u8 buffer[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
            u8 copy[16];
            // The refusal has to come before any block is touched, so the whole buffer is compared
            // with this copy.
            std::memcpy(copy, buffer, sizeof(copy));
            tvn_rc rc = decipher ? cipher_decrypt_buffer(buffer, sizeof(buffer), index, status.get())
                                 : cipher_encrypt_buffer(buffer, sizeof(buffer), index, status.get());
            EXPECT_EQ(rc, TVN_RC_PROTOCOL_ERROR) << "index " << index;
            EXPECT_EQ(status->primary.index, MSG_MALFORMED_RECORD);
            EXPECT_EQ(std::memcmp(buffer, copy, sizeof(copy)), 0);
        }
    }
}

TEST_F(KeyFileTest, RefusesUnusableFilesWithoutShowingKeys) {
    const std::string good = key_file_text(keys_);
    // Drops the last key, so all the lines are well formed and only their number is wrong.
    std::vector<std::vector<u8>> nine(keys_.begin(), keys_.end() - 1);
    std::vector<std::vector<u8>> eleven = keys_;
    // The extra key repeats a good one, so again only the count can be the reason.
    eleven.push_back(keys_[1]);
    std::string short_line = good;
    // Removes the first digit of key 0, which leaves its line with an odd number of digits.
    short_line.erase(short_line.find(to_hex(keys_[0].data(), 4)), 1);
    std::string bad_digit = good;
    // Replaces one digit of key 2 and keeps the line's length, so only the digit check can object.
    bad_digit[bad_digit.find(to_hex(keys_[2].data(), 4))] = 'G';
    // A whole key behind a comment sign must not count as a key line.
    std::string key_in_comment_only = "#" + to_hex(keys_[0].data(), keys_[0].size()) + "\n";

    struct {
        const char* what;
        std::string text;
        mode_t mode;
    } const cases[] = {
        {"readable by group", good, 0640},
        {"readable by others", good, 0604},
        {"writable by group", good, 0620},
        {"nine keys", key_file_text(nine), 0600},
        {"eleven keys", key_file_text(eleven), 0600},
        {"a digit missing", short_line, 0600},
        {"not a hex digit", bad_digit, 0600},
        {"only comments", key_in_comment_only, 0600},
        {"empty", "", 0600},
    };
    // The start of key 0 is enough to recognise it in a message. The loop below looks through the
    // replacements of both messages, since a complaint about a bad line could easily quote the
    // line.
    const std::string first_key_text = to_hex(keys_[0].data(), 8);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        status_ptr status = status_make(STATUS_LOCATION_CLIENT);
        // Each case overwrites the same path, and write_file() sets the mode anew, so nothing
        // carries over from the case before.
        std::string path = write_file(c.text, c.mode);
        expect_file_error(status.get(), cipher_keys_load(path.c_str(), status.get()), path);
        for (const status_message* m : {&status->primary, &status->advanced}) {
            for (u32 i = 0; i < m->repl_count; ++i) {
                EXPECT_EQ(std::string(m->replacements[i]).find(first_key_text), std::string::npos);
            }
        }
    }
}

TEST_F(KeyFileTest, RefusesAMissingFileAndADirectory) {
    status_ptr missing = status_make(STATUS_LOCATION_CLIENT);
    std::string path = dir_ + "/absent.key";
    expect_file_error(missing.get(), cipher_keys_load(path.c_str(), missing.get()), path);

    status_ptr directory = status_make(STATUS_LOCATION_CLIENT);
    // Opening a directory for reading can succeed on Linux, so it does not fail in the same way as
    // an absent file and needs a check of its own.
    fs::create_directory(dir_ + "/folder.key");
    path = dir_ + "/folder.key";
    expect_file_error(directory.get(), cipher_keys_load(path.c_str(), directory.get()), path);
}

TEST_F(KeyFileTest, RefusesAFileOfAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
    status_ptr status = status_make(STATUS_LOCATION_CLIENT);
    std::string path = write_file(key_file_text(keys_));
    // The mode stays 0600 and root can still read the file, so the refusal must come from the
    // owner, not from a failed open.
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    expect_file_error(status.get(), cipher_keys_load(path.c_str(), status.get()), path);
}

TEST_F(KeyFileTest, AFailedReloadKeepsTheKeysHeld) {
    status_ptr status = status_make(STATUS_LOCATION_CLIENT);
    ASSERT_EQ(cipher_keys_load(write_file(key_file_text(keys_)).c_str(), status.get()), TVN_RC_OKAY);
    // The second file holds a single one-byte key under another name, so the good file stays as it
    // was.
    EXPECT_EQ(cipher_keys_load(write_file("00\n", 0600, "other.key").c_str(), status.get()),
              TVN_RC_FILE_ERROR);
    std::vector<u8> data(16, 0x5A), buffer = data;
    // Key 4 of the first set must still work: a load may replace the table only once the whole new
    // file has been accepted.
    ASSERT_EQ(cipher_encrypt_buffer(buffer.data(), 16, 4, status.get()), TVN_RC_OKAY);
    EXPECT_EQ(buffer, reference_encipher(keys_[4], data));
}

// Calls no cipher_keys_load() itself; the first encrypt or decrypt has to find the file by its
// standard name. A failed attempt must not be remembered, or the later calls could not succeed.
TEST_F(KeyFileTest, FirstUseReadsTheProgramDirectoryAndRetriesUntilUsable) {
    const std::string path = dir_ + "/" + CIPHER_KEY_FILE_NAME;
    u8 buffer[8] = {};
    {
        status_ptr status = status_make(STATUS_LOCATION_CLIENT);
        // No file has been written yet, so the error names the path where it was looked for.
        expect_file_error(status.get(), cipher_encrypt_buffer(buffer, 8, 0, status.get()), path);
    }
    {
        status_ptr status = status_make(STATUS_LOCATION_CLIENT);
        // The content is good now, but the mode lets others read it, and the decrypt call refuses
        // it just as an explicit load does.
        write_file(key_file_text(keys_), 0644);
        expect_file_error(status.get(), cipher_decrypt_buffer(buffer, 8, 0, status.get()), path);
    }
    // Neither failed call may have changed the buffer, which is also the all-zero input the last
    // step relies on.
    for (u8 b : buffer) EXPECT_EQ(b, 0);
    status_ptr status = status_make(STATUS_LOCATION_CLIENT);
    // Only the mode changes, not the content. 0400 lacks even the owner's write permission and is
    // accepted, so the rule concerns group and others.
    chmod(path.c_str(), 0400);
    std::vector<u8> data(8, 0);
    ASSERT_EQ(cipher_encrypt_buffer(buffer, 8, 9, status.get()), TVN_RC_OKAY);
    EXPECT_EQ(std::vector<u8>(buffer, buffer + 8), reference_encipher(keys_[9], data));
}

// A second, independent implementation: OpenSSL's Blowfish ECB. Key 0 is a
// 16-byte key repeated eight times, which schedules exactly like the 16-byte key
// because the schedule takes key bytes cyclically.
TEST_F(KeyFileTest, AgreesWithOpensslOnAWholeRecord) {
    const std::vector<u8> short_key = from_hex("0123456789ABCDEFF0E1D2C3B4A59687");
    // Eight copies make 128 bytes in the key file, while openssl below gets the 16 bytes once. The
    // file text must be built after this change, since it is made from keys_.
    keys_[0].clear();
    for (int i = 0; i < 8; ++i) keys_[0].insert(keys_[0].end(), short_key.begin(), short_key.end());
    status_ptr status = status_make(STATUS_LOCATION_CLIENT);
    ASSERT_EQ(cipher_keys_load(write_file(key_file_text(keys_)).c_str(), status.get()), TVN_RC_OKAY);

    // 43 bytes are five blocks and a tail of three.
    std::vector<u8> record(43);
    for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<u8>(i * 13 + 5);
    const std::string plain_path = dir_ + "/plain.bin", cipher_path = dir_ + "/cipher.bin";
    // Only the 40 bytes of whole blocks go to openssl, because without padding it accepts nothing
    // but multiples of 8.
    std::ofstream(plain_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(record.data()), 40);
    // -nopad stops openssl from adding a block of its own, and the legacy provider is named
    // because Blowfish is kept there.
    const std::string command = "openssl enc -bf-ecb -provider legacy -provider default -nopad -K " +
                                to_hex(short_key.data(), short_key.size()) + " -in " + plain_path +
                                " -out " + cipher_path + " 2>/dev/null";
    // A nonzero status also covers a machine without the openssl program, so the test is skipped
    // there and does not fail.
    if (std::system(command.c_str()) != 0) GTEST_SKIP() << "openssl without Blowfish ECB";
    std::ifstream in(cipher_path, std::ios::binary);
    std::vector<u8> expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(expected.size(), 40u);
    // The tail is expected in clear. It has to be copied before the next call, which enciphers the
    // record in place.
    expected.insert(expected.end(), record.begin() + 40, record.end());

    ASSERT_EQ(cipher_encrypt_buffer(record.data(), static_cast<u32>(record.size()), 0, status.get()),
              TVN_RC_OKAY);
    EXPECT_EQ(to_hex(record.data(), record.size()), to_hex(expected.data(), expected.size()));
}

}  // namespace
