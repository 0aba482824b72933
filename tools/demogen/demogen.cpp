/*
 * Builds a demo folder for a fiscal cash-register program, with one SQLite database per register
 * plus the ini, log, XML and JSON files around it. Generate checks the options and turns one seed
 * into a Plan and a sub-seed for each register. It then runs a RegisterWriter for each plan on
 * worker threads. A writer creates the database, writes fixed tables and operators (WriteFixed),
 * and then writes one shift per day of sales and service documents (WriteHistory), collecting log
 * lines and facts into a RegisterOutput. Afterwards Generate writes the text files serially from
 * those outputs. All times are naive local seconds and all randomness comes from seeded Rng
 * streams, so the same seed and time give the same output.
 */
#include "demogen/demogen.h"
#include "core/timefmt.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <span>
#include <thread>

#include "core/encoding.h"
#include "core/sqlite.h"

namespace orvik::demogen {
namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// Deterministic random numbers (xoshiro256**, seeded through splitmix64), so
// that the output depends on the seed only, never on the standard library.

uint64_t SplitMix(uint64_t& x) {
  uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Every value drawn from an Rng depends on how many draws came before it. Adding or removing one
// draw anywhere changes everything generated after it.
class Rng {
 public:
  // Each of the four state words gets the next SplitMix output, so even seed 0 gives a non-zero
  // state.
  explicit Rng(uint64_t seed) {
    for (auto& w : s_) w = SplitMix(seed);
  }
  uint64_t Next() {
    const uint64_t result = Rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = Rotl(s_[3], 45);
    return result;
  }
  /// Uniform in [0, n); n > 0. The tiny modulo bias does not matter here.
  int64_t Below(int64_t n) { return static_cast<int64_t>(Next() % static_cast<uint64_t>(n)); }
  // Inclusive on both ends: Range(150, 2500) can return 150 and 2500.
  int64_t Range(int64_t lo, int64_t hi) { return lo + Below(hi - lo + 1); }
  /// True with probability per_mille / 1000.
  bool Chance(int per_mille) { return Below(1000) < per_mille; }
  // Keeps the top 53 bits and scales them into [0, 1), which exactly fills a double's mantissa.
  double Unit() { return static_cast<double>(Next() >> 11) / 9007199254740992.0; }

 private:
  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4];
};

// ---------------------------------------------------------------------------
// Naive local time: seconds since 1970-01-01 00:00:00 of the local calendar,
// without any zone. All history is computed in it, which keeps the output
// identical whatever the machine's zone rules say about past dates.

struct Civil {
  int y, m, d, hh, mm, ss;
};

// Splits t into whole days (floor division, so negative times round down) and the second of the
// day. It then counts days in 400-year eras whose years start in March, so the leap day falls at
// the end of a year. Example: t = 0 gives z = 719468, era 4, doe 135080, yoe 369, doy 306, mp 10,
// which is day 1, month 1, year 1969 + 1 = 1970. For t = -1, days = -1 and secs = 86399, which
// gives 23:59:59 on the day before.
Civil CivilFromNaive(int64_t t) {
  int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  int64_t secs = t - days * 86400;
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return Civil{static_cast<int>(y + (m <= 2)),
               static_cast<int>(m),
               static_cast<int>(d),
               static_cast<int>(secs / 3600),
               static_cast<int>(secs % 3600 / 60),
               static_cast<int>(secs % 60)};
}

/// "YYYY-MM-DD HH:MM:SS", written by hand: it runs once per document.
std::string DbTime(int64_t t) {
  // Writes exactly 19 characters, and no terminator is written into buf. The string is therefore
  // built with an explicit length. Each field is two digits, so the year is written as two
  // two-digit halves.
  Civil c = CivilFromNaive(t);
  char buf[20];
  auto two = [](char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  two(buf, c.y / 100);
  two(buf + 2, c.y % 100);
  buf[4] = '-';
  two(buf + 5, c.m);
  buf[7] = '-';
  two(buf + 8, c.d);
  buf[10] = ' ';
  two(buf + 11, c.hh);
  buf[13] = ':';
  two(buf + 14, c.mm);
  buf[16] = ':';
  two(buf + 17, c.ss);
  return std::string(buf, 19);
}

/// "dd.mm.yyyy hh:mm:ss" as the key file and the register log write it.
std::string DottedTime(int64_t t) {
  Civil c = CivilFromNaive(t);
  return fmt::format("{:02}.{:02}.{:04} {:02}:{:02}:{:02}", c.d, c.m, c.y, c.hh, c.mm, c.ss);
}

/// "YYYYMMDDhhmmss" as the fiscal documents write it.
std::string XmlTime(int64_t t) {
  Civil c = CivilFromNaive(t);
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", c.y, c.m, c.d, c.hh, c.mm, c.ss);
}

// Reads the machine's local calendar fields for t and rebuilds them as a day count times 86400
// plus the time of day. Only this conversion depends on the local zone. Everything after it is
// plain arithmetic.
int64_t NaiveFromSysTime(SysTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &tt);
#else
  localtime_r(&tt, &tm);
#endif
  return DaysFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                       static_cast<unsigned>(tm.tm_mday)) *
             86400 +
         tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

constexpr int64_t kMinute = 60;
constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 86400;

// ---------------------------------------------------------------------------
// Catalogue of shops, people and goods.

struct Product {
  const char* code;
  const char* name;  // as the register stores it (some carry extra data)
  const char* unit;
  int64_t price_kop;
  const char* letter;
  const char* uktzed;
  bool weighed;
};

// Grocery goods. Two names carry the product's "~`~" suffix with extra data
// and one keeps trailing blanks, as real registers store them.
const Product kGrocery[] = {
    {"1001", "Хліб Київський нарізний 500г", "шт", 3250, "А", "1905901000", false},
    {"1002", "Батон Столичний 450г", "шт", 2890, "А", "1905901000", false},
    {"1003", "Молоко Яготинське 2,6% 900г", "шт", 4590, "А", "0401201100", false},
    {"1004", "Кефір Галичина 2,5% 870г", "шт", 5190, "А", "0403901100", false},
    {"1005", "Сир твердий Звенигора 50% ~`~4820009871234", "кг", 42900, "А", "0406909900", true},
    {"1006", "Масло вершкове Селянське 72,5% 200г", "шт", 8990, "А", "0405101100", false},
    {"1007", "Яйця курячі С1 10шт", "уп", 6490, "А", "0407210000", false},
    {"1008", "Цукор білий", "кг", 3490, "А", "1701990000", true},
    {"1009", "Борошно пшеничне Київмлин 2кг", "шт", 6790, "А", "1101001500", false},
    {"1010", "Гречка ядриця 1кг", "шт", 5890, "А", "1104290000", false},
    {"1011", "Олія соняшникова Щедрий Лан 0,85л", "шт", 7290, "А", "1512199100", false},
    {"1012", "Ковбаса Лікарська варена", "кг", 28900, "А", "1601009900", true},
    {"1013", "Сосиски Молочні  ", "кг", 21900, "А", "1601009100", true},
    {"1014", "Банани", "кг", 5990, "А", "0803901000", true},
    {"1015", "Яблука Голден", "кг", 3290, "А", "0808108000", true},
    {"1016", "Картопля молода", "кг", 1890, "А", "0701905000", true},
    {"1017", "Кава мелена Ambassador 225г", "шт", 18900, "А", "0901210000", false},
    {"1018", "Чай чорний Greenfield 25 пак.", "шт", 9490, "А", "0902300000", false},
    {"1019", "Вода мінеральна Моршинська 1,5л", "шт", 2690, "А", "2201101100", false},
    {"1020", "Сік Sandora апельсиновий 0,95л", "шт", 6990, "А", "2009199800", false},
    {"1021", "Шоколад Світоч молочний 85г", "шт", 4690, "А", "1806329000", false},
    {"1022", "Пиво Львівське світле 0,5л ~`~акциз марка AAB1234567", "шт", 3990, "АГ", "2203000100",
     false},
    {"1023", "Горілка Хортиця Класична 0,5л", "шт", 21900, "АГ", "2208601100", false},
    {"1024", "Пакет майка 38х60", "шт", 250, "А", "3923291000", false},
    {"1025", "Вареники з картоплею заморожені 900г", "шт", 7990, "А", "1902200000", false},
};

// WriteHistory picks one of the three catalogues by the shop's kind.
const Product kPharmacy[] = {
    {"2001", "Парацетамол 500мг №10", "уп", 2190, "Б", "3004900000", false},
    {"2002", "Ібупрофен 200мг №50", "уп", 8950, "Б", "3004900000", false},
    {"2003", "Вітамін С 500мг №30", "уп", 11500, "Б", "2936270000", false},
    {"2004", "Активоване вугілля 250мг №10", "уп", 1280, "Б", "3004900000", false},
    {"2005", "Бинт стерильний 7м х 14см", "шт", 3490, "Б", "3005909900", false},
    {"2006", "Маска медична тришарова", "шт", 350, "А", "6307909800", false},
    {"2007", "Термометр електронний", "шт", 18900, "А", "9025198000", false},
    {"2008", "Сироп від кашлю 100мл", "шт", 14700, "Б", "3004900000", false},
    {"2009", "Краплі назальні 10мл ~`~серія 240917", "шт", 9800, "Б", "3004900000", false},
    {"2010", "Крем для рук Зелена аптека 75мл", "шт", 5400, "А", "3304990000", false},
    {"2011", "Лейкопластир 2,5х500см", "шт", 4100, "Б", "3005101000", false},
    {"2012", "Серветки вологі 72шт", "уп", 6200, "А", "3401110000", false},
};

const Product kCafe[] = {
    {"3001", "Еспресо", "шт", 3500, "А", "2101120000", false},
    {"3002", "Американо", "шт", 4000, "А", "2101120000", false},
    {"3003", "Капучино 300мл", "шт", 5500, "А", "2101120000", false},
    {"3004", "Лате 400мл", "шт", 6500, "А", "2101120000", false},
    {"3005", "Какао з маршмелоу", "шт", 6000, "А", "1806909000", false},
    {"3006", "Чай трав'яний (чайник)", "шт", 7000, "А", "0902400000", false},
    {"3007", "Круасан з шоколадом", "шт", 4500, "А", "1905901000", false},
    {"3008", "Сирник з родзинками", "шт", 6800, "А", "1905901000", false},
    {"3009", "Чізкейк Нью-Йорк", "шт", 9500, "А", "1905901000", false},
    {"3010", "Сендвіч з куркою", "шт", 11500, "А", "1602329000", false},
    {"3011", "Лимонад домашній 0,4л", "шт", 7500, "А", "2202100000", false},
    {"3012", "Кава в зернах (на вагу)", "кг", 89000, "А", "0901210000", true},
};

enum class ShopKind { kGrocery, kPharmacy, kCafe };

struct Shop {
  const char* org;
  const char* name;
  const char* address;
  const char* tin;
  ShopKind kind;
};

// Generate assigns shops to registers in turn, starting at an offset drawn from the seed. More
// than seven registers reuse shops.
const Shop kShops[] = {
    {"ТОВ \"Смачна Крамниця\"", "Магазин \"Смачна Крамниця\"",
     "м. Київ, вул. Велика Васильківська, 72", "43127765", ShopKind::kGrocery},
    {"ФОП Коваленко Олена Петрівна", "Аптека \"Добробут\"", "м. Львів, просп. Свободи, 15",
     "3012405678", ShopKind::kPharmacy},
    {"ТОВ \"Кав'ярня Зерно\"", "Кав'ярня \"Зерно\"", "м. Одеса, вул. Дерибасівська, 8", "44561230",
     ShopKind::kCafe},
    {"ФОП Шевчук Андрій Іванович", "Продукти \"Біля дому\"", "м. Вінниця, вул. Соборна, 41",
     "2987654321", ShopKind::kGrocery},
    {"ТОВ \"Аптека Здоров'я Плюс\"", "Аптека \"Здоров'я Плюс\"", "м. Харків, вул. Сумська, 25",
     "41890032", ShopKind::kPharmacy},
    {"ФОП Мельник Ірина Василівна", "Міні-маркет \"Ранок\"", "м. Житомир, вул. Київська, 3",
     "3155502211", ShopKind::kGrocery},
    {"ТОВ \"Пекарня Колосок\"", "Пекарня-кафе \"Колосок\"", "м. Полтава, вул. Соборності, 60",
     "42233017", ShopKind::kCafe},
};

// WriteFixed takes names at (index * 3 + i) mod 12. Register 1 gets names 3, 4 and 5, and register
// 5 wraps back to the same three.
const char* const kPeople[] = {
    "Коваленко Олена Петрівна",     "Бондаренко Максим Сергійович", "Ткаченко Юлія Олегівна",
    "Шевчук Андрій Іванович",       "Кравчук Наталія Миколаївна",   "Мельник Ірина Василівна",
    "Поліщук Дмитро Олександрович", "Гнатюк Оксана Богданівна",     "Савченко Тарас Євгенович",
    "Литвиненко Світлана Ігорівна", "Руденко Віктор Павлович",      "Марченко Алла Степанівна",
};

// key_start and key_end are naive local seconds. key_start is always 730 days before key_end.
struct Operator {
  int64_t id;
  std::string name;
  std::string inn;
  std::string serial;
  std::string key_path;
  int64_t key_start;  // naive local
  int64_t key_end;
};

// 1000 thousandths is one piece or one kilogram. sum_kop is the amount times the price, rounded to
// the nearest kopiyka.
struct Line {
  const Product* product;
  int64_t amount_milli;  // thousandths
  int64_t price_kop;
  int64_t sum_kop;
};

// cash holds the PayForms id written with the sale: 1 for cash and 2 for card.
struct Sale {
  std::string fiscal;
  int64_t local_number = 0;
  int64_t t = 0;
  std::vector<Line> lines;
  int64_t total_kop = 0;
  int64_t cash = 1;
};

// Plan is filled by Generate before any writer runs. index is 1-based and appears in file names,
// ini sections and number ranges. large raises the history size of register 1.
struct Plan {
  int index = 0;
  std::string fn;
  bool enabled = true;
  bool offline = false;
  bool large = false;
  int days = 0;
  int receipts = 0;
  int lines = 0;
  const Shop* shop = nullptr;
  std::string db_path;
  std::string temp_dir;
};

// Without cp1251 the UTF-8 text is returned as it is.
std::string ToFileText(const std::string& utf8, bool cp1251) {
  if (!cp1251) return utf8;
  auto r = Utf8ToCp1251(utf8);
  // Every text of this generator is representable; fall back to UTF-8 rather
  // than writing a broken file if one ever is not.
  return r.ok() ? *r : utf8;
}

// Missing parent folders are created first. The stream is checked again after close, so a failed
// final flush is reported as a write error.
Status WriteFile(const fs::path& path, const std::string& bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec)
    return Error::New(
        fmt::format("create folder {}: {}", path.parent_path().string(), ec.message()));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return Error::New(fmt::format("create file {}", path.string()));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return Error::New(fmt::format("write file {}", path.string()));
  return OkStatus();
}

// Each character costs one draw, so the length passed here changes every later random value.
std::string Hex(Rng& rng, int chars) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string s(static_cast<size_t>(chars), '0');
  for (auto& c : s) c = kDigits[rng.Below(16)];
  return s;
}

// A leading '0' is replaced by '1', so the number never starts with zero.
std::string Digits(Rng& rng, int n) {
  std::string s(static_cast<size_t>(n), '0');
  for (auto& c : s) c = static_cast<char>('0' + rng.Below(10));
  if (s[0] == '0') s[0] = '1';
  return s;
}

/// Money in hryvnias for the database from kopiykas.
double Uah(int64_t kop) { return static_cast<double>(kop) / 100.0; }

// Example: 12345 kopiykas gives "123.45", and 5 gives "0.05".
std::string Money(int64_t kop) { return fmt::format("{}.{:02}", kop / 100, std::llabs(kop % 100)); }

// ---------------------------------------------------------------------------
// One register database.

const char* const kSchema = R"sql(
CREATE TABLE TAXOBJECTS (ID INTEGER PRIMARY KEY, NAME TEXT, ORGNAME TEXT, ADDRESS TEXT,
  TIN TEXT, FN TEXT, REGDATE TEXT);
CREATE TABLE SHIFTS (ID INTEGER PRIMARY KEY, DATEBEG TEXT, DATEEND TEXT, ONAME TEXT,
  OPERATORID TEXT, LASTLOCALCHECKNUMBER INTEGER, SHIFTFISCAL TEXT);
CREATE TABLE KSEF (id INTEGER PRIMARY KEY, doctype INTEGER, localchecknumber INTEGER,
  checkidficscal TEXT, dt TEXT, sum REAL, offline INTEGER, mac TEXT, shiftid INTEGER,
  checkid TEXT, payform INTEGER);
CREATE TABLE CHECKBODY (ID INTEGER PRIMARY KEY, CHECKID INTEGER, CODE TEXT, GOODSNAME TEXT,
  UNITNAME TEXT, AMOUNT REAL, PRICE REAL, LETTER TEXT, UKTZED TEXT, SUMMA REAL);
CREATE TABLE fns (id INTEGER PRIMARY KEY, num TEXT, used INTEGER);
CREATE TABLE PayForms (id INTEGER PRIMARY KEY, NAME TEXT, ISCASH INTEGER);
CREATE TABLE operators (id INTEGER PRIMARY KEY, OPERATORNAME TEXT, KEYPATH TEXT, INN TEXT);
CREATE TABLE TAXES (ID INTEGER PRIMARY KEY, NAME TEXT, EXCISE REAL, TAXPRC REAL);
)sql";

// Applied only after the bulk insert has been committed, so the inserts do not maintain the
// indexes row by row. IF NOT EXISTS lets the script run again without error.
const char* const kIndexes = R"sql(
CREATE INDEX IF NOT EXISTS KSEF_SHIFT ON KSEF (shiftid);
CREATE INDEX IF NOT EXISTS KSEF_FISCAL ON KSEF (checkidficscal);
CREATE INDEX IF NOT EXISTS CHECKBODY_CHECK ON CHECKBODY (CHECKID);
CREATE INDEX IF NOT EXISTS SHIFTS_BEG ON SHIFTS (DATEBEG);
)sql";

// Uses SQLite's own error text when there is one, falling back to the connection's last message,
// and frees the buffer SQLite allocated.
Status Exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    return Error::New(msg);
  }
  return OkStatus();
}

Result<Stmt> Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
    return Error::New(fmt::format("prepare: {}", sqlite3_errmsg(db)));
  }
  return Stmt(s);
}

// log keeps at most 6000 lines, because Log drops the oldest beyond that. last_sale and
// last_doc_index describe the final sale, not a return.
struct RegisterOutput {
  RegisterInfo info;
  std::vector<Operator> operators;
  std::deque<std::string> log;  // most recent register log lines, oldest first
  Sale last_sale;
  int64_t last_doc_index = 0;
};

// Fills one register's database from its Plan. Run is the only entry point and is meant to be
// called once per writer. The writer keeps a reference to the plan, so the plan must outlive it.
class RegisterWriter {
 public:
  RegisterWriter(const Plan& plan, uint64_t seed, int64_t now, const std::string& tarvel)
      : plan_(plan), rng_(seed), now_(now), tarvel_(tarvel) {}

  Result<RegisterOutput> Run();

 private:
  Status Open();
  Status WriteFixed();
  Status WriteHistory();
  Status InsertDoc(int doctype, int64_t t, int64_t sum_kop, int offline, int64_t shift,
                   const std::string& checkid, int payform, std::string* fiscal_out);
  Status InsertSale(bool is_return, int64_t t, int offline, int64_t shift);
  std::string NextFiscal(int offline);
  void Log(int64_t t, const std::string& text);

  // A reference, not a copy, into Generate's plans vector, which does not change while writers
  // run.
  const Plan& plan_;
  Rng rng_;
  int64_t now_;
  std::string tarvel_;
  RegisterOutput out_;

  sqlite3* db_ = nullptr;
  // Prepared once in Open and reset before each row. Run releases them before the connection
  // closes.
  Stmt ins_ksef_, ins_body_, ins_shift_, upd_shift_;
  std::span<const Product> products_;
  // local_no_ numbers every document in KSEF, of any type. check_id_ numbers only sales and
  // returns, and links their CHECKBODY rows to KSEF.checkid.
  int64_t local_no_ = 0;
  int64_t check_id_ = 0;
  // online_fiscal_ only grows. offline_session_ and offline_seq_ form offline numbers, and
  // offline_docs_ counts them for the fns table.
  int64_t online_fiscal_ = 0;
  int64_t offline_session_ = 0;
  int64_t offline_seq_ = 0;
  int64_t offline_docs_ = 0;
  // Reset at the start of each shift and read when the shift closes and when the busiest shift is
  // picked.
  int64_t shift_docs_ = 0;
  int64_t shift_turnover_ = 0;
  std::vector<int64_t> recent_sale_totals_;
};

Status RegisterWriter::Open() {
  std::error_code ec;
  // Any earlier file is removed so each run starts from an empty database. A failed removal is
  // ignored, because open or schema creation then reports the problem.
  fs::remove(plan_.db_path, ec);
  if (sqlite3_open_v2(plan_.db_path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                      nullptr) != SQLITE_OK) {
    // db_ may already be set even when opening fails, so its message is used when it exists.
    return Error::New(fmt::format("open {}: {}", plan_.db_path, db_ ? sqlite3_errmsg(db_) : "?"));
  }
  // The file is new and private until written: no journal while filling it.
  if (auto st = Exec(db_,
                     "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; "
                     "PRAGMA cache_size=-65536; PRAGMA temp_store=MEMORY;");
      !st.ok())
    return st;
  if (auto st = Exec(db_, kSchema); !st.ok()) return st;
  // Three inserts run once per row in the history loop, so they are prepared up front here. The
  // SHIFTS statement sets IDs explicitly, so shift numbers match the log text.
  auto k = Prepare(db_,
                   "INSERT INTO KSEF (doctype, localchecknumber, checkidficscal, dt, sum, offline, "
                   "mac, shiftid, checkid, payform) VALUES (?,?,?,?,?,?,?,?,?,?)");
  if (!k.ok()) return k.error();
  ins_ksef_ = std::move(*k);
  auto b = Prepare(db_,
                   "INSERT INTO CHECKBODY (CHECKID, CODE, GOODSNAME, UNITNAME, AMOUNT, PRICE, "
                   "LETTER, UKTZED, SUMMA) VALUES (?,?,?,?,?,?,?,?,?)");
  if (!b.ok()) return b.error();
  ins_body_ = std::move(*b);
  auto s = Prepare(db_,
                   "INSERT INTO SHIFTS (ID, DATEBEG, DATEEND, ONAME, OPERATORID, "
                   "LASTLOCALCHECKNUMBER, SHIFTFISCAL) VALUES (?,?,?,?,?,?,?)");
  if (!s.ok()) return s.error();
  ins_shift_ = std::move(*s);
  return OkStatus();
}

Status RegisterWriter::WriteFixed() {
  const Shop& shop = *plan_.shop;
  auto tax = Prepare(db_,
                     "INSERT INTO TAXOBJECTS (NAME, ORGNAME, ADDRESS, TIN, FN, REGDATE) "
                     "VALUES (?,?,?,?,?,?)");
  if (!tax.ok()) return tax.error();
  tax->Bind(1, shop.name).Bind(2, shop.org).Bind(3, shop.address).Bind(4, shop.tin);
  // The registration date is placed 120 days before the first history day. With 30 days of
  // history, that is 150 days before now.
  tax->Bind(5, plan_.fn).Bind(6, DbTime(now_ - (plan_.days + 120) * kDay));
  if (auto st = tax->Run(); !st.ok()) return st;

  // Fixed rows. PayForms ids 1 and 2 are the values Sale.cash takes.
  if (auto st = Exec(db_,
                     "INSERT INTO TAXES (ID, NAME, EXCISE, TAXPRC) VALUES "
                     "(1,'А',0,20),(2,'Б',0,7),(3,'В',0,0),(4,'Г',5,5),(5,'Є',0,14);"
                     "INSERT INTO PayForms (id, NAME, ISCASH) VALUES "
                     "(1,'Готівка',1),(2,'Картка',0),(3,'Кредит',0),(4,'Сертифікат',0);");
      !st.ok())
    return st;
  // Odd-numbered registers get two extra pay forms, with ids assigned by SQLite after 4.
  if (plan_.index % 2 == 1) {
    if (auto st = Exec(db_,
                       "INSERT INTO PayForms (NAME, ISCASH) VALUES ('Переказ з картки',0),"
                       "('Бонуси \"Смачно\"',0);");
        !st.ok())
      return st;
  }

  // Three operators: the owner's key runs out within two weeks, a cashier's
  // key is valid for months, a former cashier's key has expired.
  auto ins_op =
      Prepare(db_, "INSERT INTO operators (id, OPERATORNAME, KEYPATH, INN) VALUES (?,?,?,?)");
  if (!ins_op.ok()) return ins_op.error();
  const int64_t key_ends[3] = {now_ + 9 * kDay + 5 * kHour, now_ + 212 * kDay, now_ - 20 * kDay};
  const int n_people = static_cast<int>(std::size(kPeople));
  for (int i = 0; i < 3; ++i) {
    Operator op;
    op.id = i + 1;
    // Example: register 2 uses names 6, 7 and 8.
    op.name = kPeople[(plan_.index * 3 + i) % n_people];
    op.inn = Digits(rng_, 10);
    op.serial = Hex(rng_, 40);
    // Key files are placed under the root folder's Keys subfolder and named after the random
    // serial.
    op.key_path = (fs::path(tarvel_) / "Keys" / (op.serial + ".dat")).string();
    op.key_end = key_ends[i];
    op.key_start = op.key_end - 730 * kDay;
    (void)ins_op->Reset();
    ins_op->Bind(1, op.id).Bind(2, op.name).Bind(3, op.key_path).Bind(4, op.inn);
    if (auto st = ins_op->Run(); !st.ok()) return st;
    out_.operators.push_back(std::move(op));
  }
  return OkStatus();
}

// An online number grows by a random 1 to 7 each time. An offline number is
// "session.sequence.random", for example 42017.3.5831 for the third document of session 42017.
// Only offline documents advance offline_docs_.
std::string RegisterWriter::NextFiscal(int offline) {
  if (offline == 0) {
    online_fiscal_ += 1 + rng_.Below(7);
    return fmt::format("{}", online_fiscal_);
  }
  ++offline_seq_;
  ++offline_docs_;
  return fmt::format("{}.{}.{}", offline_session_, offline_seq_, rng_.Range(1000, 9999));
}

// Prefixes the dotted time. The deque is capped at 6000 lines by dropping the oldest, which bounds
// memory for large histories.
void RegisterWriter::Log(int64_t t, const std::string& text) {
  out_.log.push_back(fmt::format("{} | {}", DottedTime(t), text));
  if (out_.log.size() > 6000) out_.log.pop_front();
}

// The document types written in this file are 0 for a sale, 1 for a return, 3 and 4 for service
// cash in and out, 5 for opening a shift, 6 for the Z report, and 9 and 10 for entering and
// leaving offline mode. The fiscal number is drawn before the local number grows, and every
// document gets its own 64-digit hex mac.
Status RegisterWriter::InsertDoc(int doctype, int64_t t, int64_t sum_kop, int offline,
                                 int64_t shift, const std::string& checkid, int payform,
                                 std::string* fiscal_out) {
  std::string fiscal = NextFiscal(offline);
  ++local_no_;
  (void)ins_ksef_.Reset();
  ins_ksef_.Bind(1, doctype).Bind(2, local_no_).Bind(3, fiscal).Bind(4, DbTime(t));
  ins_ksef_.Bind(5, Uah(sum_kop)).Bind(6, offline).Bind(7, Hex(rng_, 64)).Bind(8, shift);
  // Only sales and returns pass a checkid. Other documents store SQL NULL there.
  if (checkid.empty()) {
    ins_ksef_.BindNull(9);
  } else {
    ins_ksef_.Bind(9, checkid);
  }
  ins_ksef_.Bind(10, payform);
  if (auto st = ins_ksef_.Run(); !st.ok()) return Error::Wrap("insert document", st.error());
  ++out_.info.documents;
  ++shift_docs_;
  if (fiscal_out) *fiscal_out = std::move(fiscal);
  return OkStatus();
}

// A return has one line. A sale has 1 to 2 * lines - 1 lines, which averages the planned count:
// lines = 3 gives 1 to 5. Lines are written before the KSEF row that points to them, and all of it
// happens inside Run's transaction.
Status RegisterWriter::InsertSale(bool is_return, int64_t t, int offline, int64_t shift) {
  ++check_id_;
  int n_lines = is_return ? 1 : static_cast<int>(1 + rng_.Below(2 * plan_.lines - 1));
  Sale sale;
  sale.t = t;
  for (int i = 0; i < n_lines; ++i) {
    const Product& p =
        products_[static_cast<size_t>(rng_.Below(static_cast<int64_t>(products_.size())))];
    Line l;
    l.product = &p;
    // Weighed goods take 0.150 to 2.500 kg. Other goods take 2 pieces with 15% chance and 1 piece
    // otherwise.
    l.amount_milli = p.weighed ? rng_.Range(150, 2500) : (rng_.Chance(150) ? 2000 : 1000);
    l.price_kop = p.price_kop;
    // Example: 375 thousandths at 42900 gives (16087500 + 500) / 1000 = 16088 kopiykas.
    l.sum_kop = (l.amount_milli * l.price_kop + 500) / 1000;
    sale.total_kop += l.sum_kop;
    (void)ins_body_.Reset();
    ins_body_.Bind(1, check_id_).Bind(2, p.code).Bind(3, p.name).Bind(4, p.unit);
    ins_body_.Bind(5, static_cast<double>(l.amount_milli) / 1000.0).Bind(6, Uah(l.price_kop));
    ins_body_.Bind(7, p.letter).Bind(8, p.uktzed).Bind(9, Uah(l.sum_kop));
    if (auto st = ins_body_.Run(); !st.ok()) return Error::Wrap("insert receipt line", st.error());
    ++out_.info.lines;
    sale.lines.push_back(l);
  }
  // Paid in cash with 55% chance and by card otherwise.
  sale.cash = rng_.Chance(550) ? 1 : 2;
  std::string fiscal;
  if (auto st = InsertDoc(is_return ? 1 : 0, t, sale.total_kop, offline, shift,
                          fmt::format("{}", check_id_), static_cast<int>(sale.cash), &fiscal);
      !st.ok())
    return st;
  // Returns reduce the shift turnover used for the cash-out sum and the Z report.
  shift_turnover_ += is_return ? -sale.total_kop : sale.total_kop;
  if (!is_return) {
    sale.fiscal = fiscal;
    sale.local_number = local_no_;
    out_.info.last_sale_fiscal_number = fiscal;
    out_.last_doc_index = local_no_;
    // For the large register only about 2% of sales are logged, so the capped log still spans a
    // longer stretch of time. Returns are always logged.
    if (!plan_.large || rng_.Chance(20)) {
      Log(t,
          fmt::format("Чек №{} ФН {} на суму {} грн {}", local_no_, fiscal, Money(sale.total_kop),
                      offline ? "збережено в режимі офлайн" : "зареєстровано в ДПС"));
    }
    out_.last_sale = std::move(sale);
  } else {
    Log(t, fmt::format("Повернення №{} ФН {} на суму {} грн", local_no_, fiscal,
                       Money(sale.total_kop)));
  }
  return OkStatus();
}

// Writes one shift per calendar day from first_day to last_day. Each shift has an opening, an
// optional cash-in, its sales, and, unless it is today's open shift, an optional cash-out and a Z
// report. Per-register number ranges start from the plan index.
Status RegisterWriter::WriteHistory() {
  switch (plan_.shop->kind) {
    case ShopKind::kGrocery:
      products_ = kGrocery;
      break;
    case ShopKind::kPharmacy:
      products_ = kPharmacy;
      break;
    case ShopKind::kCafe:
      products_ = kCafe;
      break;
  }
  online_fiscal_ =
      1'300'000'000 + static_cast<int64_t>(plan_.index) * 97'000'000 + rng_.Below(1'000'000);
  // Midnight of the naive day that contains now_.
  const int64_t today = now_ - now_ % kDay;
  // A disabled register stopped working a while ago.
  const int64_t last_day = plan_.enabled ? today : today - std::max(1, plan_.days / 3) * kDay;
  const int64_t first_day = today - (plan_.days - 1) * kDay;
  // The online register had one short offline session in the past.
  const int64_t past_offline_day =
      (!plan_.offline && plan_.index == 1 && plan_.days > 3) ? today - (plan_.days / 2) * kDay : -1;

  int64_t shift_id = 0;
  int64_t busiest = -1;
  for (int64_t day = first_day; day <= last_day; day += kDay) {
    // Only an enabled register's shift for today stays open.
    const bool open = plan_.enabled && day == today;
    int64_t start, end;
    if (open) {
      // Opened in the morning, or a few hours ago when it is still early.
      start = (now_ - today >= 12 * kHour) ? day + 8 * kHour + rng_.Below(40 * kMinute)
                                           : now_ - 3 * kHour - rng_.Below(kHour);
      end = now_ - rng_.Below(10 * kMinute);
    } else {
      start = day + 8 * kHour + rng_.Below(40 * kMinute);
      end = day + 19 * kHour + rng_.Below(kHour);
    }
    ++shift_id;
    // In the first half of the history any of the three operators can work a shift, including the
    // one whose key has expired. Later only the first two do.
    const Operator& op = out_.operators[static_cast<size_t>(
        day < first_day + (plan_.days / 2) * kDay ? rng_.Below(3) : rng_.Below(2))];
    shift_docs_ = 0;
    shift_turnover_ = 0;
    if (auto st = InsertDoc(5, start, 0, 0, shift_id, "", 0, nullptr); !st.ok()) return st;
    Log(start, fmt::format("Відкрито зміну №{}, касир {}", shift_id, op.name));
    int64_t cash_in = 0;
    // 70% of shifts start with a cash-in of 50000 to 200000 kopiykas in steps of 10000.
    if (rng_.Chance(700)) {
      cash_in = rng_.Range(5, 20) * 10000;
      if (auto st = InsertDoc(3, start + rng_.Range(60, 240), cash_in, 0, shift_id, "", 1, nullptr);
          !st.ok())
        return st;
      Log(start, fmt::format("Службове внесення {} грн", Money(cash_in)));
    }

    // The large register uses exactly the planned number of receipts. Others vary it from 70% to
    // 130%. An open shift is scaled to the time elapsed against an 11-hour day: 40 receipts over 4
    // hours gives 40 * 14400 / 39600 = 14, and never fewer than 3.
    int64_t n = plan_.large ? plan_.receipts : plan_.receipts * rng_.Range(70, 130) / 100;
    const int64_t body_start = start + 5 * kMinute;
    // At least 60 seconds, so a shift opened moments ago still spreads its receipts.
    const int64_t span = std::max<int64_t>(end - 5 * kMinute - body_start, 60);
    if (open) n = std::max<int64_t>(3, n * span / (11 * kHour));
    n = std::max<int64_t>(n, 1);

    // Offline: the current session of the offline register begins 40% into
    // the open shift; the past session of the online register covers a slice.
    int64_t offline_from = -1, offline_to = -1;
    int offline_kind = 0;
    if (open && plan_.offline) {
      // The current offline stretch runs from 40% of the receipts to the end of the open shift and
      // is marked 2. The past stretch starts at a third and covers at most 8 sales, marked 1. For
      // example, with n = 30 it covers k = 10 to 17.
      offline_from = n * 4 / 10;
      offline_to = n;
      offline_kind = 2;
    } else if (day == past_offline_day) {
      offline_from = n / 3;
      offline_to = std::min<int64_t>(n, offline_from + 8);
      offline_kind = 1;
    }
    for (int64_t k = 0; k < n; ++k) {
      // Receipt k falls at a random point in the first 90% of its own slot span * k / n, so times
      // never go backwards within a shift.
      int64_t t = body_start + static_cast<int64_t>(static_cast<double>(span) *
                                                    (static_cast<double>(k) + rng_.Unit() * 0.9) /
                                                    static_cast<double>(n));
      if (k == offline_from) {
        // A fresh session number is drawn, and the sequence starts at 1 again for each offline
        // stretch. The switch document is written one second before the first offline sale.
        offline_session_ = 40000 + plan_.index * 1000 + rng_.Below(900);
        offline_seq_ = 0;
        int mark = offline_kind == 2 ? 3 : 1;
        if (auto st = InsertDoc(9, t - 1, 0, mark, shift_id, "", 0, nullptr); !st.ok()) return st;
        Log(t - 1, "Немає зв'язку з сервером ДПС: перехід в режим офлайн");
      }
      int offline = (k >= offline_from && k < offline_to) ? offline_kind : 0;
      // The first four receipts of a shift are never returns. After that each has a 4% chance.
      bool is_return = k > 3 && rng_.Chance(40);
      if (auto st = InsertSale(is_return, t, offline, shift_id); !st.ok()) return st;
      // A past offline stretch is closed 30 seconds after its last sale. A current one stays open.
      if (offline_kind == 1 && k + 1 == offline_to) {
        if (auto st = InsertDoc(10, t + 30, 0, 1, shift_id, "", 0, nullptr); !st.ok()) return st;
        Log(t + 30, "Зв'язок з ДПС відновлено, офлайн-документи передано");
      }
    }

    int64_t last_local = local_no_;
    if (!open) {
      if (rng_.Chance(500)) {
        // Example: cash-in 100000 and turnover 90050 give 100000 + 30016 = 130016, floored to
        // whole hryvnias as 130000. The sum is never negative.
        int64_t out_sum = std::max<int64_t>(0, cash_in + shift_turnover_ / 3) / 100 * 100;
        if (auto st = InsertDoc(4, end - 2 * kMinute, out_sum, 0, shift_id, "", 1, nullptr);
            !st.ok())
          return st;
        Log(end - 2 * kMinute, fmt::format("Службова видача {} грн", Money(out_sum)));
      }
      // The Z report sum is the turnover clamped at zero. last_local is taken after it, so it
      // includes the report.
      if (auto st =
              InsertDoc(6, end, std::max<int64_t>(shift_turnover_, 0), 0, shift_id, "", 0, nullptr);
          !st.ok())
        return st;
      last_local = local_no_;
      Log(end, fmt::format("Z-звіт, зміну №{} закрито, оборот {} грн", shift_id,
                           Money(shift_turnover_)));
    }
    (void)ins_shift_.Reset();
    ins_shift_.Bind(1, shift_id).Bind(2, DbTime(start));
    // An open shift stores the text "NULL" as its end time, not an SQL null.
    ins_shift_.Bind(3, open ? std::string("NULL") : DbTime(end));
    ins_shift_.Bind(4, op.name).Bind(5, fmt::format("{}", op.id)).Bind(6, last_local);
    ins_shift_.Bind(7, fmt::format("{}", online_fiscal_ - 3));
    if (auto st = ins_shift_.Run(); !st.ok()) return Error::Wrap("insert shift", st.error());
    if (open) out_.info.open_shift_id = shift_id;
    // Tracks the shift with the most documents. The strict comparison keeps the earlier shift on a
    // tie.
    if (shift_docs_ > busiest) {
      busiest = shift_docs_;
      out_.info.busiest_shift_id = shift_id;
      out_.info.busiest_shift_documents = shift_docs_;
    }
  }

  // Reserved offline fiscal numbers: the used ones and what remains.
  auto ins_fn = Prepare(db_, "INSERT INTO fns (num, used) VALUES (?, ?)");
  if (!ins_fn.ok()) return ins_fn.error();
  int64_t used = offline_docs_;
  // The first `used` rows are marked 1 and the remaining 10 to 49 are left NULL. Register 2's
  // numbers start at 42000.
  int64_t total = used + 10 + rng_.Below(40);
  for (int64_t i = 0; i < total; ++i) {
    (void)ins_fn->Reset();
    ins_fn->Bind(1, fmt::format("{}.{}", 40000 + plan_.index * 1000 + i, rng_.Range(1000, 9999)));
    if (i < used) {
      ins_fn->Bind(2, 1);
    } else {
      ins_fn->BindNull(2);
    }
    if (auto st = ins_fn->Run(); !st.ok()) return st;
  }
  return OkStatus();
}

// Runs the steps in order and stops at the first failure: fresh file and schema, one transaction
// for all rows, then indexes, statistics, and the journal back to DELETE mode after the commit.
// Statements are dropped and the connection closed on every path, and a failure is wrapped with
// the register's fiscal number.
Result<RegisterOutput> RegisterWriter::Run() {
  out_.info.index = plan_.index;
  out_.info.fiscal_number = plan_.fn;
  out_.info.db_path = plan_.db_path;
  out_.info.company = plan_.shop->org;
  out_.info.enabled = plan_.enabled;
  out_.info.offline = plan_.offline;
  Status st = Open();
  if (st.ok()) st = Exec(db_, "BEGIN");
  if (st.ok()) st = WriteFixed();
  if (st.ok()) st = WriteHistory();
  if (st.ok()) st = Exec(db_, "COMMIT");
  if (st.ok()) st = Exec(db_, kIndexes);
  if (st.ok()) st = Exec(db_, "ANALYZE; PRAGMA journal_mode=DELETE;");
  // Statements are released before the connection they belong to is closed.
  ins_ksef_ = Stmt();
  ins_body_ = Stmt();
  ins_shift_ = Stmt();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
  if (!st.ok()) return Error::Wrap(fmt::format("register {}", plan_.fn), st.error());
  return std::move(out_);
}

// ---------------------------------------------------------------------------
// Text files.

std::string Crlf(const std::vector<std::string>& lines) {
  std::string s;
  for (size_t i = 0; i < lines.size(); ++i) {
    s += lines[i];
    s += "\r\n";
  }
  return s;
}

// Lists each register's number under [Fns], then writes one [F<index>] section per register with
// its database path, tax number and on/off flag. A few values vary with the index or its parity.
std::string SettingsIni(const std::vector<Plan>& plans) {
  std::vector<std::string> l = {
      "; Tarvel PRRO",
      "[Global]",
      "WWW=https://tarvel.com.ua",
      "ChekFooterSection=-1",
      "CheckPayForms=2",
      "QrCode=1",
      "dtc=1",
      "TerminalTimeout=70",
      "grpcproxy=",
      "TerminalTimeoutUnlockBut=0",
      "TarvelPRROManagementService=1",
      "",
      "[Fns]",
  };
  for (const auto& p : plans) l.push_back(fmt::format("{}={}", p.index, p.fn));
  for (const auto& p : plans) {
    l.push_back("");
    l.push_back(fmt::format("[F{}]", p.index));
    l.push_back("Path=" + p.db_path);
    l.push_back(std::string("TIN=") + p.shop->tin);
    l.push_back(fmt::format("On={}", p.enabled ? 1 : 0));
    l.push_back("Save=1");
    l.push_back("ShowPintForm=1");
    l.push_back("LogOn=1");
    l.push_back("FiscalMode=1");
    l.push_back(fmt::format("UseACSKTSPserver={}", p.index % 2));
    l.push_back("Acsksettings=2");
    l.push_back("EcoPrt=0");
    l.push_back("ShowPintFormX=0");
    l.push_back(fmt::format("AutomatPrintCheck={}", p.index == 1 ? 1 : 0));
    l.push_back("Offline=1");
    l.push_back("AutomatOfflineOn=1");
    l.push_back("OfflineMax=500");
    l.push_back("OfflineMin=50");
    l.push_back("OfflineTime=0");
    l.push_back(p.offline ? "LastOfflineErr=Немає зв'язку з сервером ДПС (час очікування 30 с)"
                          : "LastOfflineErr=");
    l.push_back("ToPDF=0");
    l.push_back("ToXML=1");
    l.push_back("ToTXT=0");
    l.push_back("ExportLength=30");
    l.push_back("Delay=108");
    l.push_back("LimitCertificate=10");
    l.push_back("Multiplayer=1");
    l.push_back(fmt::format("AllowableCash={}", p.index == 1 ? 50000 : 30000));
    l.push_back("Showacquiring=1");
    l.push_back("MonhtLast=1");
    l.push_back("DelTempCheck=3");
    l.push_back(fmt::format("PrinterWidth={}", p.index % 2 ? 80 : 57));
    l.push_back("ShowInTaskbar=0");
    l.push_back("IndicatorVisible=1");
    l.push_back("IndicatorY=200");
    l.push_back("IndicatorStepY=3");
    l.push_back("Block=0");
    l.push_back("PDF=0");
    l.push_back("checkUID=1");
    l.push_back("pull=2");
    l.push_back(p.index == 1 ? "shiftclosetime=1380" : "shiftclosetime=");
    l.push_back("shiftCashInOut=1");
    l.push_back(p.index % 2 ? "PrinterName=Чековий принтер XP-80" : "PrinterName=POS-58");
  }
  return Crlf(l);
}

// One section per operator, named by tax number. A blank line goes between sections but not before
// the first.
std::string DatIni(const std::vector<Operator>& ops) {
  std::vector<std::string> l;
  bool first = true;
  for (const auto& op : ops) {
    if (!first) l.push_back("");
    first = false;
    l.push_back("[" + op.inn + "]");
    l.push_back("StartKey=" + DottedTime(op.key_start));
    l.push_back("EndKey=" + DottedTime(op.key_end));
    l.push_back("Serial=" + op.serial);
    l.push_back("Issuer=КНЕДП ДПС");
  }
  return Crlf(l);
}

// Escapes only the four characters that can break these attribute values. Apostrophes, as in
// "Кав'ярня", pass through unchanged.
std::string XmlEscape(std::string_view s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '&':
        o += "&amp;";
        break;
      case '<':
        o += "&lt;";
        break;
      case '>':
        o += "&gt;";
        break;
      case '"':
        o += "&quot;";
        break;
      default:
        o += c;
    }
  }
  return o;
}

// Builds the register's last sale as XML with integer money in kopiykas and quantities in
// thousandths. Numbering runs through the goods lines and then the payment and closing elements,
// so 3 lines give P 1 to 3, M 4 and E 5. The declared encoding follows the same flag that later
// converts the text.
std::string LastCheckXml(const Plan& plan, const RegisterOutput& out, Rng& rng, bool cp1251) {
  const Sale& s = out.last_sale;
  std::string x =
      fmt::format("<?xml version=\"1.0\" encoding=\"{}\"?>\r\n", cp1251 ? "windows-1251" : "UTF-8");
  x += "<RQ V=\"1\">";
  x += fmt::format("<DAT DI=\"{}\" DV=\"2\" FN=\"{}\" TN=\"ПН {}\" V=\"1\">", s.local_number,
                   plan.fn, plan.shop->tin);
  x += "<C T=\"0\">";
  int n = 1;
  for (const auto& l : s.lines) {
    std::string name(l.product->name);
    // Extra data after "~`~" and any trailing blanks are cut, so "Сосиски Молочні  " becomes
    // "Сосиски Молочні".
    if (auto pos = name.find("~`~"); pos != std::string::npos) name.resize(pos);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    x += fmt::format("<P C=\"{}\" N=\"{}\" NM=\"{}\" PRC=\"{}\" Q=\"{}\" SM=\"{}\" TX=\"1\"/>",
                     l.product->code, n++, XmlEscape(name), l.price_kop, l.amount_milli, l.sum_kop);
  }
  x += fmt::format("<M N=\"{}\" NM=\"{}\" SM=\"{}\" T=\"{}\"/>", n++,
                   s.cash == 1 ? "ГОТІВКА" : "КАРТКА", s.total_kop, s.cash == 1 ? 0 : 1);
  x += fmt::format("<E CS=\"1\" N=\"{}\" NO=\"{}\" SM=\"{}\" TS=\"{}\"/>", n, s.local_number,
                   s.total_kop, XmlTime(s.t));
  x += "</C>";
  x += fmt::format("<TS>{}</TS></DAT>", XmlTime(s.t));
  // The MAC is the only draw from rng in this function.
  x += fmt::format("<MAC>{}</MAC></RQ>", Hex(rng, 64));
  return x;
}

std::string BackupIni(const Plan& plan, int64_t now) {
  // Keys padded to the longest key of the section, then " = ".
  auto line = [](const char* k, const std::string& v) { return fmt::format("{:<12} = {}", k, v); };
  // Only an offline register reports an upload error and its time.
  std::string err = plan.offline ? "Помилка з'єднання з сервером резервних копій" : "OK";
  return Crlf({
      "[Upload]",
      line("Z", plan.index == 1 ? "3" : "1"),
      line("LastOrder", DottedTime(now - 14 * kHour)),
      line("StartAttempt", DottedTime(now - 14 * kHour + 40)),
      line("DateError", plan.offline ? DottedTime(now - 13 * kHour) : ""),
      line("LastError", err),
  });
}

std::string ServiceControlIni() {
  return Crlf({
      "[Name]",
      "1 = TarvelPRROService",
      "2 = TarvelBackupService",
      "3 = TarvelUpdateService",
      "",
      "[Switch]",
      "1 = on",
      "2 = on",
      "3 = off",
      "",
      "[Error]",
      "1 = ",
      "2 = ",
      "3 = Службу оновлення зупинено користувачем",
  });
}

const char* const kCasJson = R"json([
  {
    "issuerCNs": ["Кваліфікований надавач електронних довірчих послуг ДПС"],
    "address": "ca.tax.gov.ua",
    "ocspAccessPointAddress": "http://ca.tax.gov.ua/services/ocsp/",
    "ocspAccessPointPort": "80",
    "cmpAddress": "ca.tax.gov.ua",
    "tspAddress": "ca.tax.gov.ua",
    "tspAddressPort": "80",
    "directAccess": true
  },
  {
    "issuerCNs": ["КНЕДП АТ КБ \"ПриватБанк\""],
    "address": "acsk.privatbank.ua",
    "ocspAccessPointAddress": "http://acsk.privatbank.ua/services/ocsp/",
    "ocspAccessPointPort": "80",
    "cmpAddress": "acsk.privatbank.ua",
    "tspAddress": "acsk.privatbank.ua",
    "tspAddressPort": "80",
    "directAccess": true
  },
  {
    "issuerCNs": ["КНЕДП ТОВ \"Центр сертифікації ключів \"Україна\""],
    "address": "uakey.com.ua",
    "ocspAccessPointAddress": "http://uakey.com.ua/services/ocsp/",
    "ocspAccessPointPort": "80",
    "cmpAddress": "uakey.com.ua",
    "tspAddress": "uakey.com.ua",
    "tspAddressPort": "80",
    "directAccess": true
  },
  {
    "issuerCNs": ["КНЕДП - ІДД ДПС"],
    "address": "ca.diia.gov.ua",
    "ocspAccessPointAddress": "http://ca.diia.gov.ua/services/ocsp/",
    "ocspAccessPointPort": "80",
    "cmpAddress": "ca.diia.gov.ua",
    "tspAddress": "ca.diia.gov.ua",
    "tspAddressPort": "80",
    "directAccess": true
  }
]
)json";

}  // namespace

// Checks every option before touching the disk, then plans registers from the seed, fills all
// databases on worker threads, and writes the text files register by register. It returns the
// first error in register order, and files already written stay in place.
Result<Summary> Generate(const Options& o) {
  if (o.out_dir.empty()) return Error::New("output folder is empty", ErrorKind::kInvalidArgument);
  if (o.registers < 1 || o.registers > 99)
    return Error::New("registers must be between 1 and 99", ErrorKind::kInvalidArgument);
  if (o.days < 1 || o.days > 5000)
    return Error::New("days must be between 1 and 5000", ErrorKind::kInvalidArgument);
  if (o.receipts_per_shift < 1 || o.receipts_per_shift > 100000)
    return Error::New("receipts per shift must be between 1 and 100000",
                      ErrorKind::kInvalidArgument);
  if (o.lines_per_receipt < 1 || o.lines_per_receipt > 100)
    return Error::New("lines per receipt must be between 1 and 100", ErrorKind::kInvalidArgument);

  std::error_code ec;
  fs::path root = fs::absolute(o.out_dir, ec);
  if (ec) return Error::New(fmt::format("output folder {}: {}", o.out_dir, ec.message()));
  // A path given with a trailing separator, such as "out/", normalises to a form with no file
  // name. It is cut back to "out" here.
  root = root.lexically_normal();
  if (root.has_filename() == false) root = root.parent_path();
  // Only settings.ini marks an existing folder. Other files in the folder do not stop the run.
  if (fs::exists(root / "settings.ini") && !o.force) {
    return Error::New(
        fmt::format("{} already holds a Tarvel folder (use --force to replace it)", root.string()),
        ErrorKind::kAlreadyExists);
  }
  fs::create_directories(root / "Data", ec);
  if (ec) return Error::New(fmt::format("create {}: {}", (root / "Data").string(), ec.message()));

  // Without a given time, the current local time is cut to the whole hour: 14:37:12 becomes
  // 14:00:00.
  int64_t now = o.now ? NaiveFromSysTime(*o.now)
                      : NaiveFromSysTime(std::chrono::system_clock::now()) / kHour * kHour;

  // Draws happen in a fixed order: the fiscal base, the shop offset, and then one seed per
  // register. Changing this order changes every register.
  Rng top(o.seed);
  const int64_t fn_base = 4000100000LL + top.Below(800000);
  std::vector<Plan> plans;
  const int n_shops = static_cast<int>(std::size(kShops));
  const int shop_shift = static_cast<int>(top.Below(n_shops));
  for (int i = 1; i <= o.registers; ++i) {
    Plan p;
    p.index = i;
    // Register i gets base + i * 1009. With base 4000412345, register 2 is 4000414363.
    p.fn = fmt::format("{}", fn_base + i * 1009);
    // With 3 or more registers the last one is disabled, with 2 or more register 2 is offline, and
    // large affects register 1 only. It raises the history to at least 1000 days, 1000 receipts
    // and 5 lines.
    p.enabled = !(o.registers >= 3 && i == o.registers);
    p.offline = o.registers >= 2 && i == 2;
    p.large = o.large && i == 1;
    p.days = p.large ? std::max(o.days, 1000) : o.days;
    p.receipts = p.large ? std::max(o.receipts_per_shift, 1000) : o.receipts_per_shift;
    p.lines = p.large ? std::max(o.lines_per_receipt, 5) : o.lines_per_receipt;
    p.shop = &kShops[(i - 1 + shop_shift) % n_shops];
    p.db_path = (root / "Data" / (p.fn + ".db")).string();
    p.temp_dir = (root / "Temp" / p.fn).string();
    plans.push_back(std::move(p));
  }
  std::vector<uint64_t> seeds;
  // Seeds are drawn before any thread starts, so the output does not depend on thread count or
  // scheduling.
  for (size_t i = 0; i < plans.size(); ++i) seeds.push_back(top.Next());

  // Registers are independent: fill their databases on all cores.
  std::vector<std::optional<Result<RegisterOutput>>> outs(plans.size());
  std::atomic<size_t> next{0};
  // Threads pull indexes from a shared atomic counter until it passes the end. Each slot of outs
  // is written by exactly one thread and read only after every join.
  auto work = [&] {
    for (size_t i = next++; i < plans.size(); i = next++) {
      RegisterWriter w(plans[i], seeds[i], now, root.string());
      outs[i].emplace(w.Run());
    }
  };
  // hardware_concurrency may return 0, so at least one thread is used. There are never more
  // threads than registers.
  unsigned n_threads = std::max(1u, std::min<unsigned>(std::thread::hardware_concurrency(),
                                                       static_cast<unsigned>(plans.size())));
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < n_threads; ++t) threads.emplace_back(work);
  for (auto& t : threads) t.join();

  Summary summary;
  summary.tarvel_path = root.string();
  const bool cp = o.cp1251;
  if (auto st = WriteFile(root / "settings.ini", ToFileText(SettingsIni(plans), cp)); !st.ok())
    return st.error();
  for (size_t i = 0; i < plans.size(); ++i) {
    if (!outs[i]->ok()) return outs[i]->error();
    RegisterOutput& out = outs[i]->value();
    const Plan& p = plans[i];
    fs::path temp(p.temp_dir);
    // A second stream derived from the register's seed, apart from the one the writer consumed.
    Rng rng(seeds[i] ^ 0x5eedULL);
    if (auto st = WriteFile(temp / "dat.ini", ToFileText(DatIni(out.operators), cp)); !st.ok())
      return st.error();
    // The register log rotates into log_old.txt; keep the older part there.
    std::vector<std::string> lines(out.log.begin(), out.log.end());
    // The first two thirds of the kept log lines go to log_old.txt and the rest to log.txt. 6000
    // lines split as 4000 and 2000.
    size_t cut = lines.size() * 2 / 3;
    std::vector<std::string> older(lines.begin(), lines.begin() + static_cast<long>(cut));
    std::vector<std::string> recent(lines.begin() + static_cast<long>(cut), lines.end());
    if (auto st = WriteFile(temp / "log_old.txt", ToFileText(Crlf(older), cp)); !st.ok())
      return st.error();
    if (auto st = WriteFile(temp / "log.txt", ToFileText(Crlf(recent), cp)); !st.ok())
      return st.error();
    // 000.xml is written only when the register recorded a sale.
    if (!out.last_sale.lines.empty()) {
      if (auto st = WriteFile(temp / "000.xml", ToFileText(LastCheckXml(p, out, rng, cp), cp));
          !st.ok())
        return st.error();
    }
    if (auto st = WriteFile(root / "Backup" / (p.fn + ".ini"), ToFileText(BackupIni(p, now), cp));
        !st.ok())
      return st.error();
    summary.registers.push_back(std::move(out.info));
  }
  if (auto st = WriteFile(root / "ServiceControl.ini", ToFileText(ServiceControlIni(), cp));
      !st.ok())
    return st.error();
  // Written as it is, so it stays UTF-8 even when the other files are converted.
  if (auto st = WriteFile(root / "Keys" / "ca" / "CAs.json", kCasJson); !st.ok()) return st.error();
  return summary;
}

}  // namespace orvik::demogen
