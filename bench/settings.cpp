// The settings service against inih and SimpleIni on the same files of 100,
// 10,000 and 100,000 keys (sections of 100 keys each, and for the look-ups
// also one section holding every key).
//
//   zqbench_settings --data=<scratch folder> [Google Benchmark flags]
//
// Benchmarks are named <operation>/<library>/<keys>:
//   parse    read and parse the file, then release what was built
//   lookup   one value by section and key; "lookup" cycles through 100 keys
//            spread over the file, "lookup-random" picks any key of the file,
//            "lookup-onesection" cycles through 100 keys of the one-section file,
//            "lookup-samekey" asks for one key again and again (the cost of
//            the search itself, with everything it touches in the cache)
//   set      replace the value of an existing key
//   write    one value changed, then the file written back
//   cycle    load, change ten values, save, release
// "simpleini-durable" saves the way ours does: a temporary file, fsync,
// rename over the old one, fsync of the folder.
#include <INIReader.h>
// Plain 8-bit text, like ours (the packaged header has no UTF converter),
// and the template bodies compiled here, as the upstream header-only use does.
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ini.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "zqdatamgr.h"

namespace {

constexpr int kKeysPerSection = 100;
constexpr int kSizes[] = {100, 10000, 100000};
constexpr int kQueries = 4096;
constexpr int kChangesPerCycle = 10;

std::string g_data;

struct Query {
    std::string section;
    std::string key;
};

std::string SectionName(int index) { return "section" + std::to_string(index); }
std::string KeyName(int index) { return "key" + std::to_string(index); }

std::string FilePath(const char *kind, int keys) { return g_data + "/" + kind + std::to_string(keys) + ".ini"; }

// Every key is unique across the file, so that a look-up names one line.
void WriteSettingsFile(const std::string &path, int keys, int keys_per_section) {
    std::ofstream out(path, std::ios::trunc);
    for (int index = 0; index < keys; ++index) {
        if (index % keys_per_section == 0) out << "\n[" << SectionName(index / keys_per_section) << "]\n";
        out << KeyName(index) << " = value number " << index << " of the benchmark file\n";
    }
}

void CopyFile(const std::string &from, const std::string &to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
}

Query QueryFor(int key, int keys_per_section) { return {SectionName(key / keys_per_section), KeyName(key)}; }

// 100 keys spread evenly over the file, repeated.
std::vector<Query> SpreadQueries(int keys, int keys_per_section) {
    std::vector<Query> queries;
    for (int index = 0; index < kQueries; ++index) {
        int spread = (index % 100) * (keys / 100) + (keys / 100) / 2;
        queries.push_back(QueryFor(spread, keys_per_section));
    }
    return queries;
}

std::vector<Query> RandomQueries(int keys, int keys_per_section) {
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> pick(0, keys - 1);
    std::vector<Query> queries;
    for (int index = 0; index < kQueries; ++index) queries.push_back(QueryFor(pick(random), keys_per_section));
    return queries;
}

// ---- ours

void ParseOurs(benchmark::State &state, std::string path) {
    for (auto _ : state) {
        SettingsFile file = TEXTIO_ReadFile(path.c_str());
        if (file == nullptr) state.SkipWithError("cannot read");
        TEXTIO_FreeTextFile(file);
    }
}

// Every key asked for is looked up once first, so that the indexes which a
// look-up builds on first use are there before timing starts.
void LookupOurs(benchmark::State &state, std::string path, std::vector<Query> queries) {
    SettingsFile file = TEXTIO_ReadFile(path.c_str());
    char value[128];
    for (const Query &query : queries) {
        if (!TEXTIO_GetValue(file, query.section.c_str(), query.key.c_str(), value, sizeof value)) {
            state.SkipWithError("key missing");
            break;
        }
    }
    std::size_t next = 0;
    for (auto _ : state) {
        const Query &query = queries[next++ % queries.size()];
        benchmark::DoNotOptimize(TEXTIO_GetValue(file, query.section.c_str(), query.key.c_str(), value, sizeof value));
    }
    TEXTIO_FreeTextFile(file);
}

void SetOurs(benchmark::State &state, std::string path, std::vector<Query> queries) {
    SettingsFile file = TEXTIO_ReadFile(path.c_str());
    std::size_t next = 0;
    for (auto _ : state) {
        const Query &query = queries[next % queries.size()];
        const char *value = (next++ / queries.size()) % 2 == 0 ? "changed value" : "value changed again";
        benchmark::DoNotOptimize(TEXTIO_SetValue(file, query.section.c_str(), query.key.c_str(), value));
    }
    TEXTIO_FreeTextFile(file);
}

const char *Alternate(std::size_t round) { return round % 2 == 0 ? "changed value" : "value changed again"; }

void WriteOurs(benchmark::State &state, std::string path, std::vector<Query> queries) {
    SettingsFile file = TEXTIO_ReadFile(path.c_str());
    std::size_t round = 0;
    for (auto _ : state) {
        const Query &query = queries[0];
        TEXTIO_SetValue(file, query.section.c_str(), query.key.c_str(), Alternate(round++));
        if (!TEXTIO_WriteFile(file, 0)) state.SkipWithError("write failed");
    }
    TEXTIO_FreeTextFile(file);
}

void CycleOurs(benchmark::State &state, std::string path, std::vector<Query> queries) {
    std::size_t round = 0;
    for (auto _ : state) {
        SettingsFile file = TEXTIO_ReadFile(path.c_str());
        for (int index = 0; index < kChangesPerCycle; ++index) {
            const Query &query = queries[static_cast<std::size_t>(index)];
            TEXTIO_SetValue(file, query.section.c_str(), query.key.c_str(), Alternate(round));
        }
        if (!TEXTIO_WriteFile(file, 0)) state.SkipWithError("write failed");
        TEXTIO_FreeTextFile(file);
        ++round;
    }
}

// ---- inih

int CountPair(void *user, const char *, const char *, const char *) {
    ++*static_cast<long *>(user);
    return 1;
}

void ParseInih(benchmark::State &state, std::string path) {
    for (auto _ : state) {
        long pairs = 0;
        if (ini_parse(path.c_str(), CountPair, &pairs) != 0) state.SkipWithError("parse error");
        benchmark::DoNotOptimize(pairs);
    }
}

void ParseInihReader(benchmark::State &state, std::string path) {
    for (auto _ : state) {
        INIReader reader(path);
        if (reader.ParseError() != 0) state.SkipWithError("parse error");
    }
}

void LookupInihReader(benchmark::State &state, std::string path, std::vector<Query> queries) {
    INIReader reader(path);
    std::size_t next = 0;
    for (auto _ : state) {
        const Query &query = queries[next++ % queries.size()];
        benchmark::DoNotOptimize(reader.Get(query.section, query.key, ""));
    }
}

// ---- SimpleIni

void ParseSimpleIni(benchmark::State &state, std::string path) {
    for (auto _ : state) {
        CSimpleIniA ini;
        if (ini.LoadFile(path.c_str()) < 0) state.SkipWithError("load failed");
    }
}

void LookupSimpleIni(benchmark::State &state, std::string path, std::vector<Query> queries) {
    CSimpleIniA ini;
    ini.LoadFile(path.c_str());
    std::size_t next = 0;
    for (auto _ : state) {
        const Query &query = queries[next++ % queries.size()];
        benchmark::DoNotOptimize(ini.GetValue(query.section.c_str(), query.key.c_str(), nullptr));
    }
}

void SetSimpleIni(benchmark::State &state, std::string path, std::vector<Query> queries) {
    CSimpleIniA ini;
    ini.LoadFile(path.c_str());
    std::size_t next = 0;
    for (auto _ : state) {
        const Query &query = queries[next % queries.size()];
        benchmark::DoNotOptimize(
            ini.SetValue(query.section.c_str(), query.key.c_str(), Alternate(next++ / queries.size())));
    }
}

// The save a careful caller writes around SimpleIni: readers never see a
// half-written file, and the new contents are on disk when it returns.
bool SaveDurably(CSimpleIniA &ini, const std::string &path) {
    std::string text;
    if (ini.Save(text) < 0) return false;
    std::string temp = path + ".tmp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok && std::rename(temp.c_str(), path.c_str()) == 0;
    int folder = open(g_data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ok = fsync(folder) == 0 && ok;
        close(folder);
    }
    return ok;
}

bool SaveSimpleIni(CSimpleIniA &ini, const std::string &path, bool durable) {
    return durable ? SaveDurably(ini, path) : ini.SaveFile(path.c_str()) >= 0;
}

void WriteSimpleIni(benchmark::State &state, std::string path, std::vector<Query> queries, bool durable) {
    CSimpleIniA ini;
    ini.LoadFile(path.c_str());
    std::size_t round = 0;
    for (auto _ : state) {
        ini.SetValue(queries[0].section.c_str(), queries[0].key.c_str(), Alternate(round++));
        if (!SaveSimpleIni(ini, path, durable)) state.SkipWithError("save failed");
    }
}

void CycleSimpleIni(benchmark::State &state, std::string path, std::vector<Query> queries, bool durable) {
    std::size_t round = 0;
    for (auto _ : state) {
        CSimpleIniA ini;
        if (ini.LoadFile(path.c_str()) < 0) state.SkipWithError("load failed");
        for (int index = 0; index < kChangesPerCycle; ++index) {
            const Query &query = queries[static_cast<std::size_t>(index)];
            ini.SetValue(query.section.c_str(), query.key.c_str(), Alternate(round));
        }
        if (!SaveSimpleIni(ini, path, durable)) state.SkipWithError("save failed");
        ++round;
    }
}

// ---- registration

std::string Name(const char *operation, const char *library, int keys) {
    return std::string(operation) + "/" + library + "/" + std::to_string(keys);
}

// Each library that writes gets its own copy of the file, since each writes
// it back in its own layout.
std::string WritableCopy(const char *library, int keys) {
    std::string path = g_data + "/" + library + "-" + std::to_string(keys) + ".ini";
    CopyFile(FilePath("sections", keys), path);
    return path;
}

void RegisterForSize(int keys) {
    std::string sections = FilePath("sections", keys);
    std::string one_section = FilePath("onesection", keys);
    std::vector<Query> spread = SpreadQueries(keys, kKeysPerSection);
    std::vector<Query> random = RandomQueries(keys, kKeysPerSection);
    std::vector<Query> spread_one = SpreadQueries(keys, keys);
    std::vector<Query> same_key(1, spread[spread.size() / 2]);

    benchmark::RegisterBenchmark(Name("parse", "ours", keys).c_str(), ParseOurs, sections);
    benchmark::RegisterBenchmark(Name("parse", "inih", keys).c_str(), ParseInih, sections);
    benchmark::RegisterBenchmark(Name("parse", "inih-INIReader", keys).c_str(), ParseInihReader, sections);
    benchmark::RegisterBenchmark(Name("parse", "simpleini", keys).c_str(), ParseSimpleIni, sections);

    const std::pair<const char *, std::pair<const std::string *, const std::vector<Query> *>> lookups[] = {
        {"lookup", {&sections, &spread}},
        {"lookup-random", {&sections, &random}},
        {"lookup-onesection", {&one_section, &spread_one}},
        {"lookup-samekey", {&sections, &same_key}},
    };
    for (const auto &[operation, file_and_queries] : lookups) {
        const std::string &path = *file_and_queries.first;
        const std::vector<Query> &queries = *file_and_queries.second;
        benchmark::RegisterBenchmark(Name(operation, "ours", keys).c_str(), LookupOurs, path, queries);
        benchmark::RegisterBenchmark(Name(operation, "inih-INIReader", keys).c_str(), LookupInihReader, path, queries);
        benchmark::RegisterBenchmark(Name(operation, "simpleini", keys).c_str(), LookupSimpleIni, path, queries);
    }

    benchmark::RegisterBenchmark(Name("set", "ours", keys).c_str(), SetOurs, sections, spread);
    benchmark::RegisterBenchmark(Name("set", "simpleini", keys).c_str(), SetSimpleIni, sections, spread);

    benchmark::RegisterBenchmark(Name("write", "ours", keys).c_str(), WriteOurs, WritableCopy("w-ours", keys), spread)
        ->UseRealTime();
    benchmark::RegisterBenchmark(Name("write", "simpleini", keys).c_str(), WriteSimpleIni,
                                 WritableCopy("w-simpleini", keys), spread, false)
        ->UseRealTime();
    benchmark::RegisterBenchmark(Name("write", "simpleini-durable", keys).c_str(), WriteSimpleIni,
                                 WritableCopy("w-durable", keys), spread, true)
        ->UseRealTime();

    benchmark::RegisterBenchmark(Name("cycle", "ours", keys).c_str(), CycleOurs, WritableCopy("c-ours", keys), spread)
        ->UseRealTime();
    benchmark::RegisterBenchmark(Name("cycle", "simpleini", keys).c_str(), CycleSimpleIni,
                                 WritableCopy("c-simpleini", keys), spread, false)
        ->UseRealTime();
    benchmark::RegisterBenchmark(Name("cycle", "simpleini-durable", keys).c_str(), CycleSimpleIni,
                                 WritableCopy("c-durable", keys), spread, true)
        ->UseRealTime();
}

const char *DataArgument(int argc, char **argv) {
    for (int index = 1; index < argc; ++index) {
        if (std::strncmp(argv[index], "--data=", 7) == 0) return argv[index] + 7;
    }
    return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    const char *data = DataArgument(argc, argv);
    if (data == nullptr) {
        std::fprintf(stderr, "usage: %s --data=<scratch folder> [benchmark flags]\n", argv[0]);
        return 2;
    }
    g_data = data;
    for (int keys : kSizes) {
        WriteSettingsFile(FilePath("sections", keys), keys, kKeysPerSection);
        WriteSettingsFile(FilePath("onesection", keys), keys, keys);
    }
    for (int keys : kSizes) RegisterForSize(keys);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
