// Bounded random-input runs of the link, payload and record readers: whatever comes in, the only way out
// besides a result is ConversionError, and every result keeps the records' invariants.

#include <gtest/gtest.h>

#include <random>

#include "mossgate/conversions.h"
#include "mossgate/models.h"
#include "mossgate/services/node_parser.h"

using mossgate::ConversionError;
using mossgate::Json;

namespace {

// Draws its inputs from one mt19937, so a fixed seed repeats the same run with the same standard
// library and a failure can be reproduced. Adding, removing or reordering a draw changes every
// input after it.
class RandomInput {
public:
    explicit RandomInput(std::uint32_t seed) : rng_(seed) {}

    // Gives 0 to n - 1. n must be at least 1, because the distribution needs a lower bound no
    // greater than its upper one.
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    std::string link() {
        static const char* const pieces[] = {
            "vless://", "//",  "@",      ":",         "[",           "]",     "%",     "%2",  "%25",
            "%2F",      "%E2", "%82",    "%FF",       "%zz",         "+",     "?",     "&",   "=",
            "#",        ";",   "/",      "host",      "path",        "host=", "path=", "::1", "fe80::1%eth0",
            "1.2.3.4",  "443", "65535",  "65536",     "0",           "a",     "Z",     "é",   "中",
            " ",        "\t",  "\u3000", "uuid-1234", "EXAMPLE.com", ".",
        };
        std::string out;
        // 0 to 23 pieces, so the empty text is among the inputs too.
        const int count = below(24);
        for (int i = 0; i < count; ++i) {
            if (below(10) == 0) {
                out.push_back(static_cast<char>(below(256)));  // any byte, so also broken UTF-8
            } else {
                out += pieces[below(static_cast<int>(std::size(pieces)))];
            }
        }
        return out;
    }

    // depth is the number of further container levels allowed. Each recursive call passes depth -
    // 1, which bounds the nesting.
    Json value(int depth) {
        static const char* const keys[] = {
            "config",
            "index",
            "country_code",
            "server_ip",
            "name",
            "account_id",
            "raw_node_index",
            "node_indices",
            "items",
            "id",
            "sort_order",
            "display_seconds",
            "click_count",
            "enabled",
            "last_clicked_at",
            "sync_status",
            "local_preferred_result",
            "entries",
            "by_country",
            "address_meta",
            "node_latency_cache",
            "manual_address_overrides",
            "ads_state",
            "account_usage",
            "personal_usage_count",
            "nodes",
            "ads",
            "account_info",
            "server_snapshot",
            "generated_at",
            "language",
            "x",
        };
        // With depth left, 8 draws a filled list and both 9 and 10 reach the default, so objects
        // come twice as often as lists. At depth 0 the draw stops at 7, where no case recurses;
        // containers there are the empty ones of cases 6 and 7.
        switch (below(depth > 0 ? 11 : 8)) {
            case 0:
                return nullptr;
            case 1:
                return below(2) == 0;
            case 2:
                return below(2001) - 1000;
            case 3:
                // Spans about -1428.6 to 1428.6. Dividing by 7 leaves a fraction unless the
                // numerator is a multiple of 7, so whole numbers stored as floating point occur as
                // well.
                return (below(20001) - 10000) / 7.0;
            case 4:
                return link();
            case 5: {
                static const char* const texts[] = {"", "0", "12", " -3 ", "1.5", "x", "false", "jp", "None"};
                return texts[below(static_cast<int>(std::size(texts)))];
            }
            case 6:
                return Json::array();
            case 7:
                return Json::object();
            case 8: {
                Json list = Json::array();
                for (int i = below(5); i > 0; --i) {
                    list.push_back(value(depth - 1));
                }
                return list;
            }
            default: {
                Json object = Json::object();
                for (int i = below(7); i > 0; --i) {
                    // A key drawn twice overwrites its earlier value, so the object can end up
                    // with fewer members than the 0 to 6 rounds.
                    object[keys[below(static_cast<int>(std::size(keys)))]] = value(depth - 1);
                }
                return object;
            }
        }
    }

private:
    std::mt19937 rng_;
};

// Accepts exactly 64 hex digits in lower case; an upper-case "A" fails.
bool is_fingerprint(const QString& text) {
    if (text.size() != 64) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [](QChar c) {
        return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
               (c >= QLatin1Char('a') && c <= QLatin1Char('f'));
    });
}

// The assertions return from this helper alone, so callers must look at HasFatalFailure() to stop.
// An exception of another type is not caught here and fails the test.
void check_nodes(const Json& items) {
    std::vector<mossgate::NodeRecord> records;
    try {
        records = mossgate::parse_node_payload(items);
    } catch (const ConversionError&) {
        return;
    }
    for (const auto& node : records) {
        ASSERT_TRUE(is_fingerprint(node.fingerprint));
        ASSERT_GE(node.port, 0);
        ASSERT_LE(node.port, 65535);
        // The fingerprint must follow from the finished record, so hashing the record again has to
        // give the stored text.
        ASSERT_EQ(mossgate::node_fingerprint(node), node.fingerprint);
    }
}

TEST(NodeParserFuzz, RandomLinks) {
    RandomInput input(20260101);
    for (int i = 0; i < 20000; ++i) {
        Json items = Json::array();
        Json item = Json::object();
        item["config"] = input.link();
        if (input.below(2) == 0) {
            // Cuts by bytes, not characters: "//" followed by "中" keeps just the first of its
            // three UTF-8 bytes. A shorter link is taken whole, since position 0 is valid even for
            // an empty string.
            item["country_code"] = input.link().substr(0, 3);
        }
        if (input.below(2) == 0) {
            item["server_ip"] = input.link();
        }
        items.push_back(std::move(item));
        check_nodes(items);
        // Ends the run at the first bad record instead of repeating the failure for the remaining
        // rounds.
        if (testing::Test::HasFatalFailure()) {
            return;
        }
    }
}

TEST(NodeParserFuzz, RandomPayloadsAndRecords) {
    RandomInput input(7);
    for (int i = 0; i < 10000; ++i) {
        // Eight of the eleven top-level draws give a scalar or an empty container, so payloads of
        // the wrong shape are common.
        const Json payload = input.value(4);
        check_nodes(payload);
        if (testing::Test::HasFatalFailure()) {
            return;
        }
        try {
            (void)mossgate::account_from_payload(payload);
        } catch (const ConversionError&) {
        }
        try {
            const auto ads = mossgate::ads_from_payload(payload);
            // Starts at 1 so that empty and one-element lists pass without a comparison. Equal
            // sort orders are allowed.
            for (std::size_t k = 1; k < ads.size(); ++k) {
                ASSERT_LE(ads[k - 1].sort_order, ads[k].sort_order);
            }
        } catch (const ConversionError&) {
        }
        try {
            // What a reader accepted, it writes in a form it reads back to the same record.
            const Json written = mossgate::AppState::from_dict(payload).to_dict();
            // Compares the second writing with the first, not with the payload, which need not be
            // in written form.
            ASSERT_EQ(mossgate::AppState::from_dict(written).to_dict(), written);
        } catch (const ConversionError&) {
        }
        try {
            const auto vault = mossgate::NodeVault::from_dict(payload);
            // Compares the records themselves here, where the state above is compared through its
            // JSON.
            ASSERT_EQ(mossgate::NodeVault::from_dict(vault.to_dict()), vault);
        } catch (const ConversionError&) {
        }
    }
}

}  // namespace
