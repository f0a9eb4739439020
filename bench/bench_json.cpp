// Large JSON objects: parse, write and look-up time per member must not grow with the member count. Each
// benchmark measures, in the same run, the same work on an array holding the members' keys and values as
// texts, whose cost is linear by construction, and reports the ratio to it.
#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <string>
#include <vector>

#include "mossgate/conversions.h"
#include "mossgate/json_utils.h"

using namespace mossgate;

namespace {

// About 1 MiB of text at 80,000 members, as the largest answers seen.
std::string key_of(int i) {
    return "member-" + std::to_string(i);
}

std::string value_of(int i) {
    return "value-" + std::to_string(i * 7);
}

std::string object_text(int members) {
    std::string text = "{";
    for (int i = 0; i < members; ++i) {
        text += (i ? ",\"" : "\"") + key_of(i) + "\":\"" + value_of(i) + "\"";
    }
    return text + "}";
}

std::string array_text(int members) {
    std::string text = "[";
    for (int i = 0; i < members; ++i) {
        text += (i ? ",\"" : "\"") + key_of(i) + "\",\"" + value_of(i) + "\"";
    }
    return text + "]";
}

void report(benchmark::State& state, int members, qint64 object_ns, qint64 array_ns) {
    const double runs = static_cast<double>(state.iterations());
    state.counters["ns_per_member"] = object_ns / runs / members;
    state.counters["baseline_ns_per_member"] = array_ns / runs / members;
    state.counters["ratio_to_baseline"] = static_cast<double>(object_ns) / static_cast<double>(array_ns);
}

void BM_JsonObjectParse(benchmark::State& state) {
    const int members = static_cast<int>(state.range(0));
    const std::string object = object_text(members);
    const std::string array = array_text(members);
    qint64 object_ns = 0;
    qint64 array_ns = 0;
    QElapsedTimer timer;
    for (auto _ : state) {
        timer.start();
        benchmark::DoNotOptimize(parse_json_limited(object));
        object_ns += timer.nsecsElapsed();
        timer.start();
        benchmark::DoNotOptimize(parse_json_limited(array));
        array_ns += timer.nsecsElapsed();
    }
    report(state, members, object_ns, array_ns);
}

// Built member by member, as the record writers do, then rendered.
void BM_JsonObjectWrite(benchmark::State& state) {
    const int members = static_cast<int>(state.range(0));
    std::vector<std::string> keys;
    std::vector<std::string> values;
    for (int i = 0; i < members; ++i) {
        keys.push_back(key_of(i));
        values.push_back(value_of(i));
    }
    qint64 object_ns = 0;
    qint64 array_ns = 0;
    QElapsedTimer timer;
    for (auto _ : state) {
        timer.start();
        Json object = Json::object();
        for (int i = 0; i < members; ++i) {
            object[keys[static_cast<size_t>(i)]] = values[static_cast<size_t>(i)];
        }
        benchmark::DoNotOptimize(object.dump());
        object_ns += timer.nsecsElapsed();

        timer.start();
        Json array = Json::array();
        for (int i = 0; i < members; ++i) {
            array.push_back(keys[static_cast<size_t>(i)]);
            array.push_back(values[static_cast<size_t>(i)]);
        }
        benchmark::DoNotOptimize(array.dump());
        array_ns += timer.nsecsElapsed();
    }
    report(state, members, object_ns, array_ns);
}

// Every member looked up by name, as a reader comparing two maps does.
void BM_JsonObjectLookup(benchmark::State& state) {
    const int members = static_cast<int>(state.range(0));
    const Json object = parse_json_limited(object_text(members));
    const Json array = parse_json_limited(array_text(members));
    qint64 object_ns = 0;
    qint64 array_ns = 0;
    QElapsedTimer timer;
    for (auto _ : state) {
        timer.start();
        benchmark::DoNotOptimize(json_equal(object, object));
        object_ns += timer.nsecsElapsed();
        timer.start();
        benchmark::DoNotOptimize(json_equal(array, array));
        array_ns += timer.nsecsElapsed();
    }
    report(state, members, object_ns, array_ns);
}

BENCHMARK(BM_JsonObjectParse)->Arg(1000)->Arg(10000)->Arg(80000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonObjectWrite)->Arg(1000)->Arg(10000)->Arg(80000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonObjectLookup)->Arg(1000)->Arg(10000)->Arg(80000)->Unit(benchmark::kMillisecond);

}  // namespace
