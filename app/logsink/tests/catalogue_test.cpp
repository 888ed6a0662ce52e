// The message catalogue: the built tables against the committed data, the flags words against the tag and category
// ranges, the Russian texts against their English twins, bounds of lookups and language switching under load.
#include <logsink/catalogue.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using elog::catalogue_entry_t;
using elog::kCatalogueSize;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string run_dump(const std::string& args, int* status) {
  std::string command = std::string(LOGCAT_DUMP) + " " + args;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  *status = pclose(pipe);
  return out;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// The tag: the text up to its first TAB.
std::string tag_of(const char* text) {
  const char* tab = std::strchr(text, '\t');
  return tab ? std::string(text, tab) : std::string();
}

// What a translation keeps: printf conversions ("%s", "%08X", "%llu", "%%") and every backslash, line feed and TAB,
// in their order.
std::vector<std::string> skeleton(const char* text) {
  std::vector<std::string> out;
  for (const char* p = text; *p; ++p) {
    if (*p == '\\' || *p == '\n' || *p == '\t') {
      out.emplace_back(1, *p);
    } else if (*p == '%') {
      const char* q = p + 1;
      while (*q >= '0' && *q <= '9') ++q;
      while (*q == 'l') ++q;
      if (*q != '\0' && std::strchr("%diouxXsc", *q) != nullptr) {
        out.emplace_back(p, q + 1);
        p = q;
      } else {
        out.emplace_back("bad%");
      }
    }
  }
  return out;
}

std::vector<std::string> conversions(const char* text) {
  std::vector<std::string> out;
  for (const std::string& token : skeleton(text)) {
    if (token[0] == '%') out.push_back(token);
  }
  return out;
}

bool has_cyrillic(const char* text) {
  // UTF-8 lead bytes 0xD0 and 0xD1 start the basic Cyrillic letters.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p == 0xD0 || *p == 0xD1) return true;
  }
  return false;
}

bool is_ascii(const char* text) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p >= 0x80) return false;
  }
  return true;
}

TEST(LogcatData, DumpEqualsCommittedTables) {
  struct Case {
    const char* args;
    const char* file;
  };
  const Case cases[] = {
      {"", "messages.en.tsv"},
      {"--language 0", "messages.en.tsv"},
      {"--language 2", "messages.en.tsv"},
      {"--language 1", "messages.ru.tsv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    int status = -1;
    const std::string dump = run_dump(c.args, &status);
    EXPECT_EQ(status, 0);
    const std::string data = read_file(std::string(LOGCAT_DATA_DIR) + "/" + c.file);
    const std::vector<std::string> dumped = split_lines(dump);
    const std::vector<std::string> expected = split_lines(data);
    ASSERT_EQ(expected.size(), kCatalogueSize + 1);
    ASSERT_EQ(dumped.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(dumped[i], expected[i]) << "line " << i + 1;
    EXPECT_EQ(dump, data);
  }
}

TEST(LogcatData, DumpRejectsBadArguments) {
  int status = 0;
  run_dump("--language x 2>/dev/null", &status);
  EXPECT_NE(status, 0);
  run_dump("--bogus 2>/dev/null", &status);
  EXPECT_NE(status, 0);
}

TEST(LogcatFlags, NamedEntries) {
  struct Case {
    uint32_t id, category, severity, verbosity_class;
    const char* severity_name;
  };
  const Case cases[] = {
      {35, 2, 2, 1, "NOTICE"}, {24, 0, 1, 0, "WARN"},   {0, 0, 3, 0, "INFO"},
      {4, 0, 0, 0, "ERROR"},   {142, 0, 0, 0, nullptr}, {774, 2, 2, 0, "NOTICE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const uint32_t flags = elog::english_table.entries[c.id].flags;
    EXPECT_EQ(elog::flags_id(flags), c.id);
    EXPECT_EQ(elog::flags_category(flags), c.category);
    if (c.severity_name != nullptr) {
      EXPECT_EQ(elog::flags_severity(flags), c.severity);
      EXPECT_STREQ(elog::severity_name(flags), c.severity_name);
    }
    EXPECT_EQ(elog::flags_class(flags), c.verbosity_class);
  }
  EXPECT_EQ(elog::english_table.entries[35].flags, 35u | (2u << 16) | (2u << 20) | (1u << 22));
  EXPECT_EQ(elog::english_table.entries[24].flags, 24u | (1u << 20));
}

// The tag of every id, by range.
const char* expected_tag(uint32_t id) {
  struct Range {
    uint32_t first, last;
    const char* tag;
  };
  static const Range ranges[] = {
      {0, 7, "TODO"},        {8, 19, "SYSTEM"},    {20, 20, "EM"},       {21, 34, "SYSTEM"},    {35, 140, "IKE"},
      {141, 141, "IKE_DBG"}, {142, 142, "LP"},     {143, 205, "CM"},     {206, 248, "PKCS11"},  {249, 258, "ZP"},
      {259, 359, "DRV"},     {360, 364, "RADC"},   {365, 367, "UPDATE"}, {368, 384, "PMP"},     {385, 388, "JK"},
      {389, 405, "PMP"},     {406, 408, "LPCFG"},  {409, 411, "LPSADB"}, {412, 416, "LPCFG"},   {417, 433, "LPSADB"},
      {434, 639, "LP"},      {640, 684, "HA"},     {685, 689, "SYSTEM"}, {690, 693, "XAUTH"},   {694, 708, "ADMIN"},
      {709, 711, "ALG"},     {712, 733, "RRI"},    {734, 747, "DHCP"},   {748, 758, "ZOZIDUV"}, {759, 772, "PAM"},
      {773, 774, "IKE"},     {775, 775, "SYSTEM"}, {776, 777, "ADMIN"},  {778, 779, "SYSTEM"},
  };
  for (const Range& r : ranges) {
    if (id >= r.first && id <= r.last) return r.tag;
  }
  return nullptr;
}

// The category of every id, from its tag and the driver's id lists.
uint32_t expected_category(uint32_t id, const std::string& tag) {
  if (tag == "DRV") {
    const auto in = [id](std::initializer_list<std::pair<uint32_t, uint32_t>> ranges) {
      for (const auto& [first, last] : ranges) {
        if (id >= first && id <= last) return true;
      }
      return false;
    };
    if (in({{259, 266}, {270, 270}, {278, 278}, {289, 291}, {354, 359}})) return 0;
    if (in({{267, 269}, {271, 272}, {312, 334}, {337, 349}, {353, 353}})) return 3;
    if (in({{273, 277}, {279, 288}, {292, 311}, {335, 336}, {350, 352}})) return 5;
    return 99;
  }
  if (tag == "LP") return id == 142 ? 0 : 1;
  if (tag == "LPCFG" || tag == "PMP" || tag == "JK") return 1;
  if (tag == "IKE" || tag == "IKE_DBG") return 2;
  if (tag == "LPSADB") return 3;
  if (tag == "CM") return 4;
  return 0;
}

TEST(LogcatFlags, EveryEntryFollowsTheRanges) {
  for (const elog::language_table_t* table : {&elog::english_table, &elog::russian_table}) {
    ASSERT_EQ(table->count, kCatalogueSize);
    for (uint32_t id = 0; id < kCatalogueSize; ++id) {
      SCOPED_TRACE(id);
      const catalogue_entry_t& entry = table->entries[id];
      const std::string tag = tag_of(entry.text);
      ASSERT_NE(expected_tag(id), nullptr);
      EXPECT_EQ(tag, expected_tag(id));
      EXPECT_EQ(elog::flags_id(entry.flags), id);
      EXPECT_EQ(entry.flags >> 24, 0u);
      EXPECT_EQ(elog::flags_category(entry.flags), expected_category(id, tag));
      EXPECT_LE(elog::flags_class(entry.flags), 2u);
      EXPECT_EQ(entry.flags, elog::english_table.entries[id].flags);
    }
  }
}

TEST(LogcatTexts, EnglishTableHoldsEnglish) {
  for (uint32_t id = 0; id < kCatalogueSize; ++id) {
    EXPECT_TRUE(is_ascii(elog::english_table.entries[id].text)) << id;
  }
  EXPECT_STREQ(elog::english_table.entries[180].text,
               "CM\tCertificate deleted: %s \\\n\tToken: %s \\\n\tInitiated by: %s");
}

// Entries that stay as in English: nothing but conversions, or a protocol identifier and conversions.
const std::set<uint32_t> kUntranslated = {0,   1,   2,   3,   4,   5,   6,   7,   140, 141, 208, 243, 244,
                                          245, 246, 247, 248, 255, 256, 257, 258, 365, 366, 367, 385, 386,
                                          387, 388, 406, 407, 409, 410, 411, 709, 710, 711, 759};

TEST(LogcatTexts, RussianTwinKeepsTagConversionsAndLines) {
  for (uint32_t id = 0; id < kCatalogueSize; ++id) {
    SCOPED_TRACE(id);
    const char* en = elog::english_table.entries[id].text;
    const char* ru = elog::russian_table.entries[id].text;
    EXPECT_EQ(tag_of(ru), tag_of(en));
    EXPECT_EQ(conversions(ru), conversions(en));
    EXPECT_EQ(skeleton(ru), skeleton(en));
    if (kUntranslated.count(id) != 0) {
      EXPECT_STREQ(ru, en);
    } else {
      EXPECT_TRUE(has_cyrillic(ru)) << ru;
    }
  }
}

// Texts other parts of the system quote word for word, in the language the LANGUAGE setting selects (1 Russian, 0
// English); written out here so that a regenerated table cannot drift from them unnoticed.
TEST(LogcatTexts, GivenTexts) {
  struct Case {
    uint32_t language;
    uint32_t id;
    const char* text;
  };
  const Case cases[] = {
      {1, 13, "SYSTEM\tVPN сервис (%s) стартовал успешно"},
      {1, 24,
       "SYSTEM\tВНИМАНИЕ: %u сообщений лога были потеряны из-за переполнения выходной очереди файла лога. "
       "Для избежания этого уменьшите уровень протоколирования"},
      {1, 25,
       "SYSTEM\tУровень протоколирования приложения: %s (отладочный режим: %s). "
       "Уровень протоколирования драйвера: %s (отладочный режим: %s)"},
      {1, 31, "SYSTEM\tДоступ на чтение к журналу событий, сессия: %s"},
      {1, 33, "SYSTEM\tРезервная копия журнала событий была сохранена в файл %s. VPN сервис: %s"},
      {1, 89,
       "IKE\tIKEv%u SA создана: \\\n\tОснование:\t%s \\\n\tНазначение:\t%s \\\n\tПроисхождение:\t%s "
       "\\\n\tПравило:\t%s"},
      {1, 430, "LPSADB\tЗапрос на создание IPsec SA bundle. Селектор: %s"},
      {1, 449,
       "LP\tЗамечание при разборе локальной политики в строке: %s, при разборе поля: %s, в секции: %s %s "
       "\\\n\t устаревшее перечисление: %s"},
      // This tail reads in English in both languages.
      {1, 451,
       "LP\tОшибка при разборе локальной политики в строке: %s, при разборе поля: %s, в секции: %s %s "
       "\\\n\t r-value expected"},
      {1, 503, "LP\tПри выборе %s предложения партнера будут использоваться комбинации параметров: %s"},
      {1, 627, "LP\tНеизвестные алгоритмы используются в политике безопасности: %s"},
      {0, 122, "IKE\tCannot initiane exchange - Initiator role is disabled"},
      {0, 417, "LPSADB\tFailed to load IPsec SA to kernel. Rule: %s, %s"},
      {0, 430, "LPSADB\tRequest to create IPsec SA bundle. Selector: %s"},
      {0, 503, "LP\tTo select %s peer proposals will be used a combinations of parameters: %s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    elog::catalogue_start(c.language);
    const catalogue_entry_t* entry = elog::catalogue_lookup(c.id);
    const std::string text = entry != nullptr ? entry->text : "(no entry)";
    elog::catalogue_release();
    EXPECT_EQ(text, c.text);
  }
  elog::catalogue_select_language(elog::LANGUAGE_ENGLISH);
}

TEST(LogcatLookup, IdsOutsideTheCatalogueAreNeverRead) {
  for (uint32_t id : {kCatalogueSize, kCatalogueSize + 1, 0xFFFFu, 0x10000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(elog::catalogue_lookup(id), nullptr);
    elog::catalogue_release();
    EXPECT_EQ(elog::catalogue_lookup_unlocked(id), nullptr);
    elog::catalogue_reader reader;
    EXPECT_EQ(reader.find(id), nullptr);
  }
  const catalogue_entry_t* last = elog::catalogue_lookup(kCatalogueSize - 1);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(elog::flags_id(last->flags), kCatalogueSize - 1);
  elog::catalogue_release();
}

TEST(LogcatLookup, LanguageSettingSelectsTheTable) {
  struct Case {
    uint32_t language;
    const elog::language_table_t* table;
    uint32_t selected;
  };
  const Case cases[] = {
      {1, &elog::russian_table, elog::LANGUAGE_RUSSIAN},
      {0, &elog::english_table, elog::LANGUAGE_ENGLISH},
      {2, &elog::english_table, elog::LANGUAGE_ENGLISH},
      {0xFFFFFFFFu, &elog::english_table, elog::LANGUAGE_ENGLISH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    EXPECT_EQ(&elog::table_for_language(c.language), c.table);
    elog::catalogue_start(c.language);
    EXPECT_EQ(elog::catalogue_language(), c.selected);
    const catalogue_entry_t* entry = elog::catalogue_lookup(31);
    ASSERT_NE(entry, nullptr);
    const std::string text = entry->text;
    elog::catalogue_release();
    EXPECT_EQ(text, c.language == 1 ? "SYSTEM\tДоступ на чтение к журналу событий, сессия: %s"
                                    : "SYSTEM\tRead access to the event log, session: %s");
    EXPECT_EQ(elog::catalogue_lookup_unlocked(31), &c.table->entries[31]);
  }
  elog::catalogue_select_language(elog::LANGUAGE_ENGLISH);
}

TEST(LogcatLookup, LanguageSwitchUnderConcurrentFormatting) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> formatted{0};
  std::atomic<uint64_t> mixed{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      char line[512];
      for (uint32_t id = static_cast<uint32_t>(t); !stop.load(std::memory_order_relaxed);
           id = (id + 7) % kCatalogueSize) {
        elog::catalogue_reader reader;
        const catalogue_entry_t* first = reader.find(31);
        std::snprintf(line, sizeof line, "%s", first->text);
        // While the lock is held the table cannot change under the formatter.
        if (reader.find(id) != (first == &elog::russian_table.entries[31] ? &elog::russian_table.entries[id]
                                                                          : &elog::english_table.entries[id])) {
          mixed.fetch_add(1);
        }
        formatted.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) elog::catalogue_select_language(static_cast<uint32_t>(i % 3));
  while (formatted.load() < 10000) std::this_thread::yield();
  stop = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(mixed.load(), 0u);
  elog::catalogue_select_language(elog::LANGUAGE_ENGLISH);
}

}  // namespace
