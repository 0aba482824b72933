/*
 * Simulated fiscal driver that answers every OLEClient operation without any device. Each
 * operation first calls Delay, which returns the context's error if the context ends first. It
 * then logs the call and returns a fixed or computed record. Sale receipts come from a 64-bit hash
 * of the request's uuid and register number, and previews come from a code-point sum of the
 * receipt number. The same inputs therefore give the same lines. Report figures are constant and
 * only the date and time change. Apart from the logger, the helpers and methods share only
 * constant tables.
 */
#include "fiscal/mock_ole_client.h"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>

#include "fiscal/utf8.h"

namespace orvik::fiscal {
namespace {

// Header lines shared by every simulated receipt and report.
const std::string kSellerLine = "        ТОВ \"ОРВІК ДЕМО\"";
const std::string kAddressLine = "     м. Київ, вул. Демонстраційна, 1";
const std::string kCashierName = "Демо Касир";
const std::string kReceiptViewerBase = "https://receipts.orvik.invalid";

// Each good keeps its display texts and matching integer amounts together: price in kopiykas,
// quantity in thousandths.
struct MockGood {
  const char* name;
  const char* price_text;
  const char* quantity_text;
  int64_t price_kopiykas;
  int64_t quantity_thousandths;
};

// Rows are picked with `% 8`, so the count here and that modulus must match.
constexpr MockGood kGoods[8] = {
    {"Хліб білий наріз.", "32.50", "1.000", 3250, 1000},
    {"Молоко 2.5% 1л", "45.90", "2.000", 4590, 2000},
    {"Цукор 1кг", "38.00", "1.000", 3800, 1000},
    {"Масло вершк. 82%", "89.50", "1.000", 8950, 1000},
    {"Сир кисломол. 9%", "54.30", "1.000", 5430, 1000},
    {"Кава розчинна 100г", "156.80", "1.000", 15680, 1000},
    {"Чай чорний 25пак", "78.40", "1.000", 7840, 1000},
    {"Сметана 20% 400г", "49.90", "1.000", 4990, 1000},
};

// A 32-character separator line, which sets the receipt width.
std::string Rule(char c) { return std::string(32, c); }

// Writes the sign and then the absolute value, so the kopiykas keep two digits: -4590 gives
// "-45.90" and 5 gives "0.05".
std::string Hryvnias(int64_t kopiykas) {
  return fmt::format("{}{}.{:02}", kopiykas < 0 ? "-" : "", std::llabs(kopiykas) / 100,
                     std::llabs(kopiykas) % 100);
}

// Uses the platform's reentrant conversion into a local tm, so concurrent calls do not share a
// static buffer.
std::tm LocalNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  return tm;
}

std::string DayMonthYear(const std::tm& tm) {
  // tm_mon counts from 0 and tm_year from 1900, hence the +1 and +1900.
  return fmt::format("{:02}.{:02}.{:04}", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
}

std::string HourMinuteSecond(const std::tm& tm) {
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// "2025-03-01" → "01.03.2025"; other lengths unchanged.
std::string DisplayDate(const std::string& date) {
  // Only the length is checked: any 10-character text is reordered by position, so "2025/03/01"
  // also gives "01.03.2025".
  if (date.size() != 10) return date;
  return date.substr(8, 2) + "." + date.substr(5, 2) + "." + date.substr(0, 4);
}

// `kind` is put into the title ("X" gives "X-ЗВІТ"). The totals are constant text, and only the
// date and time lines change between calls.
std::vector<std::string> DayReport(const std::string& fiscal_number, const std::string& kind) {
  std::tm now = LocalNow();
  return {kSellerLine,
          kAddressLine,
          "    ФН ПРРО: " + fiscal_number,
          Rule('='),
          "       " + kind + "-ЗВІТ",
          Rule('-'),
          "Дата: " + DayMonthYear(now),
          "Час:  " + HourMinuteSecond(now),
          Rule('-'),
          "Продажі:           12 345,00 грн",
          "Повернення:           450,00 грн",
          Rule('-'),
          "Готівка:            8 900,00 грн",
          "Картка:             2 995,00 грн",
          Rule('-'),
          "Кількість чеків:            47",
          "Кількість повернень:         3",
          Rule('='),
          "     ФІСКАЛЬНИЙ ДОКУМЕНТ",
          ""};
}

// The period line shows both dates through DisplayDate. The totals are fixed like those of the day
// report.
std::vector<std::string> PeriodReport(const std::string& fiscal_number, const std::string& start,
                                      const std::string& end) {
  return {kSellerLine,
          kAddressLine,
          "    ФН ПРРО: " + fiscal_number,
          Rule('='),
          "     ПЕРІОДИЧНИЙ ЗВІТ",
          Rule('-'),
          "Період: " + DisplayDate(start) + " - " + DisplayDate(end),
          Rule('-'),
          "Продажі:           85 230,00 грн",
          "Повернення:          3 150,00 грн",
          Rule('-'),
          "Готівка:            52 100,00 грн",
          "Картка:             29 980,00 грн",
          Rule('-'),
          "Кількість чеків:           312",
          "Кількість повернень:        18",
          "Кількість змін:             14",
          Rule('='),
          "     ФІСКАЛЬНИЙ ДОКУМЕНТ",
          ""};
}

}  // namespace

MockOLEClient::MockOLEClient(std::shared_ptr<logging::Logger> logger,
                             std::chrono::nanoseconds delay)
    : logger_(std::move(logger)), delay_(delay) {}

// Even with no delay, a context that has already ended makes the call fail. When WaitFor reports
// that the context ended before `delay_`, that context's error is returned.
Status MockOLEClient::Delay(const Context& ctx) const {
  if (delay_.count() <= 0) {
    if (auto err = ctx.Err()) return *err;
    return OkStatus();
  }
  if (ctx.WaitFor(delay_)) return *ctx.Err();
  return OkStatus();
}

std::vector<std::string> MockOLEClient::SimulatedReceipt(const std::string& fiscal_number,
                                                         const std::string& check_number,
                                                         int64_t document_type, uint64_t h) {
  std::vector<std::string> lines = {
      kSellerLine,
      kAddressLine,
      "    ФН ПРРО: " + fiscal_number,
      Rule('='),
      std::string("   ФІСКАЛЬНИЙ ЧЕК (") + (document_type == 1 ? "ПОВЕРНЕННЯ" : "ПРОДАЖ") + ")",
      Rule('-'),
  };
  // Between 2 and 4 goods. Example: h = 10 gives count 10 % 3 + 2 = 3, with rows starting at 10 %
  // 8 = 2, so goods 2, 3 and 4.
  uint64_t count = h % 3 + 2;
  int64_t total = 0;
  for (uint64_t i = 0; i < count; ++i) {
    // Indexing wraps around the table: h % 8 = 7 with count 4 takes goods 7, 0, 1 and 2.
    const MockGood& g = kGoods[(h % 8 + i) % 8];
    // price × quantity, cut to whole kopiykas
    int64_t amount = g.price_kopiykas * g.quantity_thousandths / 1000;
    lines.push_back(g.name);
    lines.push_back(fmt::format("  {} x {} = {}", g.quantity_text, g.price_text, Hryvnias(amount)));
    total += amount;
  }
  // The same total is printed as both the sum and the cash paid.
  std::string sum = Hryvnias(total);
  lines.push_back(Rule('-'));
  lines.push_back("СУМА:              " + sum + " грн");
  lines.push_back(Rule('-'));
  lines.push_back("ГОТІВКА:            " + sum + " грн");
  lines.push_back(Rule('='));
  lines.push_back("ФН чека: " + check_number);
  lines.push_back("Касир: " + kCashierName);
  lines.push_back("");
  lines.push_back("     ФІСКАЛЬНИЙ ЧЕК");
  lines.push_back("      ДЯКУЄМО ЗА ПОКУПКУ!");
  lines.push_back("");
  return lines;
}

std::string MockOLEClient::SimulatedCheckNumber(const std::string& uuid,
                                                const std::string& fiscal_number, uint64_t* m_out) {
  // Polynomial hash over the Unicode code points of the uuid and then the register number: h = h ×
  // 31 + r, wrapping modulo 2^64.
  uint64_t h = 0;  // 64-bit arithmetic that wraps on overflow
  auto add = [&](std::string_view s) {
    ForEachRune(s, [&](char32_t r, std::string_view) { h = h * 31 + static_cast<uint64_t>(r); });
  };
  add(uuid);
  add(fiscal_number);
  int64_t signed_h = static_cast<int64_t>(h);
  // Takes the magnitude of h read as a signed value; `0 - h` in unsigned arithmetic is that
  // magnitude for negative readings.
  uint64_t m = signed_h < 0 ? 0 - h : h;
  if (m_out != nullptr) *m_out = m;
  // Last eight decimal digits, zero-padded: m = 123 gives "MOCK00000123". The full m goes to the
  // caller through `m_out`.
  return fmt::format("MOCK{:08}", m % 100000000);
}

Result<ShiftStatus> MockOLEClient::GetShiftStatus(const Context& ctx,
                                                  const std::string& fiscal_number) {
  // A Delay failure is returned before anything is logged or built.
  if (Status st = Delay(ctx); !st.ok()) return st.error();
  logger_->Info("Mock OLE: GetShiftStatus", {{"fiscal_number", fiscal_number}});
  std::tm now = LocalNow();
  ShiftStatus s;
  s.fiscal_number = fiscal_number;
  s.shift_open = true;
  s.shift_number = 1;
  s.local_check_number = 0;
  s.cashier = kCashierName;
  // The shift start is the time of this call, so it differs on each call, while the shift is
  // always reported open with number 1.
  s.shift_start = DayMonthYear(now) + " " + HourMinuteSecond(now);
  s.cash_balance = 0;
  s.offline = false;
  return s;
}

Result<ShiftOpenResult> MockOLEClient::OpenShift(const Context& ctx,
                                                 const std::string& fiscal_number,
                                                 const std::string& /*operator_inn*/) {
  if (Status st = Delay(ctx); !st.ok()) return st.error();
  logger_->Info("Mock OLE: OpenShift", {{"fiscal_number", fiscal_number}});
  ShiftOpenResult r;
  r.success = true;
  r.shift_number = 1;
  return r;
}

Result<SaleResult> MockOLEClient::RegisterSale(const Context& ctx, const SaleRequest& request) {
  if (Status st = Delay(ctx); !st.ok()) return st.error();
  logger_->Info("Mock OLE: RegisterSale", {{"fiscal_number", request.fiscal_number}});
  uint64_t m = 0;
  SaleResult r;
  r.success = true;
  // The same hash value m names the receipt and selects its goods, so a repeated uuid and register
  // give an identical sale.
  r.check_fiscal_number = SimulatedCheckNumber(request.uuid, request.fiscal_number, &m);
  // Operation type 1 prints the return title; any other value prints the sale title.
  r.lines =
      SimulatedReceipt(request.fiscal_number, r.check_fiscal_number, request.operation_type, m);
  return r;
}

Result<CashOpResult> MockOLEClient::CashInOut(const Context& ctx, const std::string& fiscal_number,
                                              int64_t /*sum_in*/, int64_t /*sum_out*/) {
  if (Status st = Delay(ctx); !st.ok()) return st.error();
  logger_->Info("Mock OLE: CashInOut", {{"fiscal_number", fiscal_number}});
  CashOpResult r;
  r.success = true;
  // The receipt number is the same fixed text whatever the sums are.
  r.check_fiscal_number = "MOCKCASH";
  return r;
}

Result<CheckPreviewData> MockOLEClient::GetCheckPreview(const Context& ctx,
                                                        const std::string& device_fiscal_number,
                                                        const std::string& check_fiscal_number,
                                                        int document_type) {
  if (Status st = Delay(ctx); !st.ok()) return st.error();
  logger_->Info("Mock OLE: Getting check preview",
                {{"device_fn", device_fiscal_number}, {"check_fn", check_fiscal_number}});
  uint64_t h = 0;
  // Here h is a plain sum of the receipt number's code points, not the hash that RegisterSale
  // uses, so the preview rows are chosen separately.
  ForEachRune(check_fiscal_number, [&](char32_t r, std::string_view) { h += r; });
  CheckPreviewData d;
  d.loaded_at = std::chrono::system_clock::now();
  // A sum ending in 7 (for example h = 1237) gives a not-found preview with no lines and no error
  // value.
  if (h % 10 == 7) {
    d.found = false;
    d.error = "Check not found in COM object";
    return d;
  }
  d.lines = SimulatedReceipt(device_fiscal_number, check_fiscal_number, document_type, h);
  d.check_id = check_fiscal_number;
  d.fn = device_fiscal_number;
  d.line_count = static_cast<int64_t>(d.lines.size());
  d.found = true;
  return d;
}

Result<ReportResult> MockOLEClient::ReportX(const Context& ctx, const std::string& fiscal_number) {
  if (Status st = Delay(ctx); !st.ok()) return st.error();
  logger_->Info("Mock OLE: Generating X report", {{"fiscal_number", fiscal_number}});
  ReportResult r;
  r.success = true;
  r.lines = DayReport(fiscal_number, "X");
  r.fn = fiscal_number;
  r.loaded_at = std::chrono::system_clock::now();
  return r;
}

Result<ReportResult> MockOLEClient::ReportZ(const Context& ctx, const std::string& fiscal_number) {
  if (Status st = Delay(ctx); !st.ok()) return st.error();
  logger_->Info("Mock OLE: Generating Z report", {{"fiscal_number", fiscal_number}});
  ReportResult r;
  r.success = true;
  r.lines = DayReport(fiscal_number, "Z");
  r.fn = fiscal_number;
  r.loaded_at = std::chrono::system_clock::now();
  return r;
}

Result<ReportResult> MockOLEClient::ReportPeriod(const Context& ctx,
                                                 const std::string& fiscal_number,
                                                 const std::string& start_date,
                                                 const std::string& end_date) {
  if (Status st = Delay(ctx); !st.ok()) return st.error();
  logger_->Info("Mock OLE: Generating periodic report", {{"fiscal_number", fiscal_number}});
  ReportResult r;
  r.success = true;
  r.lines = PeriodReport(fiscal_number, start_date, end_date);
  r.fn = fiscal_number;
  r.loaded_at = std::chrono::system_clock::now();
  return r;
}

Result<AddOperatorResult> MockOLEClient::AddOperator(
    const Context& ctx, const std::string& fiscal_number, const std::string& operator_name,
    const std::string& /*key_path*/, const std::string& /*key_password*/, const std::string& inn) {
  if (Status st = Delay(ctx); !st.ok()) return st.error();
  logger_->Info("Mock OLE: AddOperator",
                {{"fiscal_number", fiscal_number}, {"operator_name", operator_name}, {"inn", inn}});
  AddOperatorResult r;
  // Always reports no update, and echoes back the given name and tax number.
  r.updated = false;
  r.name = operator_name;
  r.inn = inn;
  return r;
}

Result<CheckCloudURL> MockOLEClient::GetCheckCloudURL(const Context& ctx,
                                                      const std::string& device_fiscal_number,
                                                      const std::string& check_fiscal_number,
                                                      int document_type) {
  if (Status st = Delay(ctx); !st.ok()) return st.error();
  logger_->Info("Mock OLE: GetCheckCloudURL",
                {{"device_fn", device_fiscal_number}, {"check_fn", check_fiscal_number}});
  CheckCloudURL r;
  r.found = true;
  // The path carries the register and receipt numbers, and the `type` query parameter carries
  // `document_type`.
  r.url = fmt::format("{}/check/{}/{}?type={}", kReceiptViewerBase, device_fiscal_number,
                      check_fiscal_number, document_type);
  return r;
}

Result<MessageBalance> MockOLEClient::GetMessageBalance(
    const Context& ctx, const std::string& device_fiscal_number,
    const std::string& /*check_fiscal_number*/) {
  if (Status st = Delay(ctx); !st.ok()) return st.error();
  logger_->Info("Mock OLE: GetMessageBalance", {{"device_fn", device_fiscal_number}});
  MessageBalance r;
  // A fixed balance, kept as text just as the register writes it.
  r.balance = "45";
  return r;
}

Result<SendMessageResult> MockOLEClient::SendMessage(const Context& ctx,
                                                     const std::string& device_fiscal_number,
                                                     const std::string& check_fiscal_number,
                                                     const std::string& /*phone*/) {
  if (Status st = Delay(ctx); !st.ok()) return st.error();
  logger_->Info("Mock OLE: SendMessage",
                {{"device_fn", device_fiscal_number}, {"check_fn", check_fiscal_number}});
  SendMessageResult r;
  r.success = true;
  r.info = "Залишок повідомлень: 44";
  return r;
}

// Nothing is held open, so closing only logs.
Status MockOLEClient::Close() {
  logger_->Info("Mock OLE: Closing client");
  return OkStatus();
}

}  // namespace orvik::fiscal
