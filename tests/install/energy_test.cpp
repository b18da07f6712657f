/*
 * Tests for the energy and carbon figures. metrics turns a parameter count in billions and a grid
 * intensity in g/kWh into model sizes and per-million-token energy and CO2 figures. usage_report
 * applies the same model to recorded requests and tokens per model and adds totals. The file also
 * tests the rounding helpers, the size parsers, plain_decimal and the country table. The carbon
 * tests drive carbon_g_per_kwh with an injected clock: it asks a geolocation service, then the
 * live carbon service only when a token and coordinates are present, and caches the result in a
 * Locked<CarbonCache>.
 */
#include "server/install/energy.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "fake_env.hpp"
#include "server/core/config.hpp"
#include "server/core/endpoints.hpp"
#include "server/http/reply.hpp"

namespace vt::server {
namespace {

using nlohmann::json;
using test::FakeEnv;

TEST(Energy, MetricsExamples) {
  EXPECT_EQ(dump_json(metrics(6.7, 480)),
            R"({"co2_fp16_g_1m":515.0,"co2_q4_g_1m":245.0,"co2_saved_g_1m":270.0,"energy_ratio":2.1,)"
            R"("fp16_gb":13.4,"kwh_saved_1m":0.562,"q4_gb":3.7,"saved_pct":73.0})");
  EXPECT_EQ(dump_json(metrics(1.1, 480)),
            R"({"co2_fp16_g_1m":84.0,"co2_q4_g_1m":40.0,"co2_saved_g_1m":44.0,"energy_ratio":2.1,)"
            R"("fp16_gb":2.2,"kwh_saved_1m":0.092,"q4_gb":0.6,"saved_pct":73.0})");
  // 72.5 as evaluated falls just below the half.
  EXPECT_EQ(metrics(7.36, 480)["saved_pct"].get<double>(), 72.0);
  EXPECT_EQ(metrics(7.6, 480)["saved_pct"].get<double>(), 73.0);
}

TEST(Energy, NonFiniteFiguresAreNull) {
  // A NaN intensity makes only the three CO2 figures non-finite, and dump_json writes those as
  // null.
  json m = metrics(6.7, std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(dump_json(m),
            R"({"co2_fp16_g_1m":null,"co2_q4_g_1m":null,"co2_saved_g_1m":null,"energy_ratio":2.1,)"
            R"("fp16_gb":13.4,"kwh_saved_1m":0.562,"q4_gb":3.7,"saved_pct":73.0})");
}

TEST(Energy, RoundingIsHalfAwayFromZero) {
  struct Case {
    double (*fn)(double);
    double in, out;
  };
  // 0.49999999999999994 must give 0, so nearest cannot be computed as floor(x + 0.5), which would
  // round it up to 1.
  for (const Case& c : std::initializer_list<Case>{
           {nearest, 2.5, 3.0},
           {nearest, -2.5, -3.0},
           {nearest, 0.49999999999999994, 0.0},
           {r1, 19.25, 19.3},
           {r1, 19.95, 20.0},
           {r1, 12.34, 12.3},
           {r1, -0.25, -0.3},
           {r3, 1.0625, 1.063},
       }) {
    EXPECT_EQ(c.fn(c.in), c.out) << c.in;
  }
}

TEST(Energy, ParamsFromId) {
  struct Case {
    const char* id;
    std::optional<double> params;
  };
  // A size is a run of digits with at most one point, ending in 'b' or 'm' in either case. 'm'
  // counts as millions, so 360m is 0.36. The run may follow 'x', as in 8x7b. Results outside the
  // accepted range are rejected: 30m and 3000b are out, while 50m and 2000b are in. "qwen2.5-7b"
  // yields 7 because 2.5 is not followed by a unit.
  for (const Case& c : std::initializer_list<Case>{
           {"qwen2.5-7b-instruct", 7.0},
           {"llama-3.1-8b", 8.0},
           {"smollm-360m", 0.36},
           {"mixtral-8x7b", 7.0},
           {"tinyllama", std::nullopt},
           {"gpt2", std::nullopt},
           {"phi-2", std::nullopt},
           {"tiny-30m", std::nullopt},
           {"big-3000b", std::nullopt},
           {"Llama-2-7B", 7.0},
           {"model-7.b", 7.0},         // a point at the end of the run
           {"v1.2.3b-13b", 13.0},      // two points: not a number, go on
           {"x-2000b", 2000.0},
           {"x-50m", 0.05},
           {"Meta-Llama-3.1-70B-Instruct", 70.0},
           {"", std::nullopt},
       }) {
    std::optional<double> got = params_from_id(c.id);
    ASSERT_EQ(got.has_value(), c.params.has_value()) << c.id;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.params) << c.id;
    }
  }
}

TEST(Energy, ParseDecimal) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  // The whole text must be a decimal, so surrounding spaces and hex are rejected. An overflow
  // gives infinity rather than no value.
  for (const Case& c : std::initializer_list<Case>{
           {"7", 7.0}, {"2.5", 2.5}, {"7.", 7.0}, {".5", 0.5}, {"+3", 3.0}, {"-1.5", -1.5},
           {"1e3", 1000.0}, {"", std::nullopt}, {"+", std::nullopt}, {"+-1", std::nullopt},
           {"3 ", std::nullopt}, {" 3", std::nullopt}, {"0x10", std::nullopt}, {"abc", std::nullopt},
           {"1e999", std::numeric_limits<double>::infinity()},
       }) {
    std::optional<double> got = parse_decimal(c.text);
    ASSERT_EQ(got.has_value(), c.value.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(*got, *c.value) << c.text;
    }
  }
}

TEST(Energy, UsageReport) {
  UsageMap usage;
  // Each entry holds {requests, tokens}. For tinyllama, 1.1 x 0.31 x 1e6 / 3.6e6 = 0.0947 kWh
  // saved, and x 480 that is 45.47 g, which rounds to 45. saved_pct is written as an integer here
  // but as 73.0 in metrics.
  usage["tinyllama"] = {10, 1000000};
  json report = usage_report(usage, {480.0, "Somewhere, SE grid average"});
  EXPECT_EQ(dump_json(report["models"][0]),
            R"({"co2_saved_g":45.0,"co2_used_g":39.0,"fp16_gb":2.2,"kwh_used":0.081,"model":"tinyllama",)"
            R"("q4_gb":0.6,"requests":10,"saved_pct":73,"tokens":1000000})");
  EXPECT_EQ(report["carbon_g_per_kwh"].get<double>(), 480.0);
  EXPECT_EQ(report["carbon_source"], "Somewhere, SE grid average");
}

TEST(Energy, UsageReportModelSizes) {
  struct Case {
    const char* id;
    double fp16_gb;
  };
  // The size comes from the catalogue row first, then from the id, and otherwise falls back to 7.0
  // billion. fp16_gb is twice that size.
  for (const Case& c : std::initializer_list<Case>{
           {"qwen25-7b", 15.2},          // the catalogue row's 7.6
           {"my-finetune", 14.0},        // no size anywhere: 7.0
           {"codellama-13b-hf", 26.0},   // the size in its id
       }) {
    UsageMap usage;
    usage[c.id] = {1, 1};
    EXPECT_EQ(usage_report(usage, {480.0, "x"})["models"][0]["fp16_gb"].get<double>(), c.fp16_gb)
        << c.id;
  }
}

TEST(Energy, UsageReportTotals) {
  // With no usage, every total is zero and the intensity is still rounded to one decimal: 123.45
  // becomes 123.5.
  EXPECT_EQ(dump_json(usage_report({}, {123.45, "src"})),
            R"({"carbon_g_per_kwh":123.5,"carbon_source":"src","models":[],"total_co2_saved_g":0.0,)"
            R"("total_co2_used_g":0.0,"total_kwh_saved":0.0,"total_requests":0,"total_tokens":0})");

  UsageMap usage;
  usage["a"] = {UINT64_MAX, 1000000};
  usage["b"] = {2, 3000000};
  json report = usage_report(usage, {480.0, "x"});
  // UINT64_MAX + 2 wraps modulo 2^64 to 1.
  EXPECT_EQ(report["total_requests"].get<std::uint64_t>(), 1u);  // wraps
  EXPECT_EQ(report["total_tokens"].get<std::uint64_t>(), 4000000u);

  // Three sizes (catalogue row 1.1, 34 from the id, 7.0 by default) at 480 g.
  // Worked by hand, tokens x params x factor / 3,600,000 kWh:
  //   used:  tinyllama  1.1 x 0.266 x 1,000,000 -> 0.0812778 kWh, x 480 =   39.0133 g
  //          34b        34  x 0.266 x   500,000 -> 1.2561111 kWh, x 480 =  602.9333 g
  //          finetune   7   x 0.266 x 2,000,000 -> 1.0344444 kWh, x 480 =  496.5333 g
  //          sum 1138.48 g -> 1138 (the rounded entries would add up to 1139)
  //   saved: 1.1 x 0.31 x 1e6 -> 0.0947222, 34 x 0.31 x 5e5 -> 1.4638889,
  //          7 x 0.31 x 2e6 -> 1.2055556 kWh: 2.7641667 kWh -> 2.764 (the
  //          rounded entries would give 2.765); x 480 = 1326.8 g -> 1327
  usage = {{"tinyllama", {10, 1000000}}, {"codellama-34b-hf", {2, 500000}}, {"my-finetune", {1, 2000000}}};
  // The models appear in id order. The totals come from unrounded sums, as the worked figures
  // above show.
  EXPECT_EQ(dump_json(usage_report(usage, {480.0, "x"})),
            R"({"carbon_g_per_kwh":480.0,"carbon_source":"x","models":[)"
            R"({"co2_saved_g":703.0,"co2_used_g":603.0,"fp16_gb":68.0,"kwh_used":1.256,"model":"codellama-34b-hf",)"
            R"("q4_gb":18.7,"requests":2,"saved_pct":73,"tokens":500000},)"
            R"({"co2_saved_g":579.0,"co2_used_g":497.0,"fp16_gb":14.0,"kwh_used":1.034,"model":"my-finetune",)"
            R"("q4_gb":3.9,"requests":1,"saved_pct":73,"tokens":2000000},)"
            R"({"co2_saved_g":45.0,"co2_used_g":39.0,"fp16_gb":2.2,"kwh_used":0.081,"model":"tinyllama",)"
            R"("q4_gb":0.6,"requests":10,"saved_pct":73,"tokens":1000000}],)"
            R"("total_co2_saved_g":1327.0,"total_co2_used_g":1138.0,"total_kwh_saved":2.764,)"
            R"("total_requests":13,"total_tokens":3500000})");
}

TEST(Energy, PlainDecimal) {
  // No exponent and no trailing zeros: 0.00001 stays as written rather than 1e-05, and 40.0
  // becomes "40".
  EXPECT_EQ(plain_decimal(40.0), "40");
  EXPECT_EQ(plain_decimal(-33.8688), "-33.8688");
  EXPECT_EQ(plain_decimal(0.00001), "0.00001");
  EXPECT_EQ(plain_decimal(59.3293), "59.3293");
}

TEST(Energy, CountryTable) {
  struct Case {
    std::optional<std::string> code;
    double g;
  };
  // Only an exact upper-case two-letter code in the table counts. Lower case, three letters, an
  // unknown code or no code at all gives 480.
  for (const Case& c : std::vector<Case>{{"SE", 30}, {"NO", 30}, {"IS", 30}, {"CH", 45}, {"FR", 56},
                                          {"CA", 120}, {"BR", 100}, {"ES", 170}, {"GB", 230},
                                          {"IT", 330}, {"US", 370}, {"DE", 380}, {"NL", 360},
                                          {"JP", 480}, {"AU", 520}, {"CN", 580}, {"IN", 630},
                                          {"PL", 660}, {"ZA", 710}, {"se", 480}, {"SWE", 480},
                                          {"XX", 480}, {std::nullopt, 480}}) {
    EXPECT_EQ(country_g_per_kwh(c.code), c.g) << c.code.value_or("none");
  }
}

// ------------------------------------------------------------ carbon lookup

const std::string kGeo(endpoints::kGeolocation);
std::string carbon_url(const std::string& lat, const std::string& lon) {
  return std::string(endpoints::kCarbonBase) + "/v3/carbon-intensity/latest?lat=" + lat + "&lon=" + lon;
}

struct CarbonCase {
  const char* name;
  std::optional<std::string> geo;     // geolocation answer; none: unreachable
  std::optional<std::string> token;   // VANTOREL_CARBON_TOKEN
  std::optional<std::string> carbon;  // carbon answer for lat 59.3/lon 18.06 or 40/-3
  double g;
  std::string source;
  size_t curl_runs;
};

TEST(Carbon, Lookups) {
  const std::string se = R"({"countryCode":"SE","regionName":"Stockholm","lat":59.3,"lon":18.06})";
  const std::string es = R"({"countryCode":"ES","regionName":"Madrid","lat":40,"lon":-3})";
  // A live reading is used only when it is a number, and 0 and negatives are included. A token
  // with a line break, or a missing lat, skips the carbon request, which leaves a single curl run,
  // and the country table answers. Coordinates are written with plain_decimal, so 40 stays 40 in
  // the URL.
  const std::vector<CarbonCase> cases = {
      {"no network", std::nullopt, std::nullopt, std::nullopt, 480, "?, ? grid average", 1},
      {"geolocation not JSON", "<html>", std::nullopt, std::nullopt, 480, "?, ? grid average", 1},
      {"geolocation not an object", "[1]", "tok", std::nullopt, 480, "?, ? grid average", 1},
      {"table", se, std::nullopt, std::nullopt, 30, "Stockholm, SE grid average", 1},
      {"lower-case code", R"({"countryCode":"se","regionName":"Stockholm"})", std::nullopt,
       std::nullopt, 480, "Stockholm, se grid average", 1},
      {"three letters", R"({"countryCode":"SWE","regionName":"Stockholm"})", std::nullopt,
       std::nullopt, 480, "Stockholm, SWE grid average", 1},
      {"empty code", R"({"countryCode":"","regionName":"Stockholm"})", std::nullopt, std::nullopt,
       480, "Stockholm, ? grid average", 1},
      {"empty region", R"({"countryCode":"SE","regionName":""})", std::nullopt, std::nullopt, 30,
       ", SE grid average", 1},
      {"token without lat", R"({"countryCode":"SE","regionName":"Stockholm","lon":18.06})", "tok",
       R"({"carbonIntensity":99})", 30, "Stockholm, SE grid average", 1},
      {"live", se, "tok", R"({"carbonIntensity":41.5})", 41.5,
       "live \xC2\xB7 ElectricityMaps \xC2\xB7 Stockholm, SE", 2},
      {"live zero, integer coordinates", es, "tok", R"({"carbonIntensity":0})", 0,
       "live \xC2\xB7 ElectricityMaps \xC2\xB7 Madrid, ES", 2},
      {"live negative", es, "tok", R"({"carbonIntensity":-5})", -5,
       "live \xC2\xB7 ElectricityMaps \xC2\xB7 Madrid, ES", 2},
      {"intensity not a number", es, "tok", R"({"carbonIntensity":"12"})", 170,
       "Madrid, ES grid average", 2},
      {"carbon service unreachable", es, "tok", std::nullopt, 170, "Madrid, ES grid average", 2},
      {"token with a line break", es, "tok\nX-Other: 1", R"({"carbonIntensity":1})", 170,
       "Madrid, ES grid average", 1},
  };
  for (const CarbonCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnv env;
    if (c.geo) env.route_body(kGeo, *c.geo);
    env.set("VANTOREL_CARBON_TOKEN", c.token);
    if (c.carbon) {
      env.route_body(carbon_url("59.3", "18.06"), *c.carbon);
      env.route_body(carbon_url("40", "-3"), *c.carbon);
    }
    Locked<CarbonCache> cache;
    // One hour past the clock's epoch, so a stored fetched_at is distinguishable from a default
    // time_point.
    const auto t0 = SteadyClock::time_point{} + std::chrono::hours(1);
    CarbonReading r = carbon_g_per_kwh(cache, [&] { return t0; });
    EXPECT_EQ(r.g_per_kwh, c.g);
    EXPECT_EQ(r.source, c.source);
    EXPECT_EQ(env.curl_runs().size(), c.curl_runs);
    CarbonCache stored = cache.copy();
    EXPECT_EQ(stored.source, c.source);
    EXPECT_EQ(stored.fetched_at, t0);
  }
}

TEST(Carbon, CurlArgumentsAndTokenOnStdin) {
  FakeEnv env;
  env.route_body(kGeo, R"({"countryCode":"AU","regionName":"NSW","lat":-33.8688,"lon":151.2093})");
  env.route_body(carbon_url("-33.8688", "151.2093"), R"({"carbonIntensity":600})");
  Config config;
  // A token from the config is used ahead of VANTOREL_CARBON_TOKEN.
  config.carbon_token = "cfg-secret";  // wins over the environment
  publish_config(config);
  env.set("VANTOREL_CARBON_TOKEN", "env-secret");
  Locked<CarbonCache> cache;
  CarbonReading r = carbon_g_per_kwh(cache, [] { return SteadyClock::time_point{}; });
  // The config is process-wide, so it is reset to keep later tests from seeing this token.
  publish_config(Config{});
  EXPECT_EQ(r.g_per_kwh, 600);

  auto runs = env.curl_runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].argv, (std::vector<std::string>{"-s", "--max-time", "8", kGeo}));
  // The geolocation service speaks plain HTTP only, and answers JSON at
  // "/json": an https address or another path makes every lookup fail.
  const std::string& geo_url = runs[0].argv.back();
  ASSERT_TRUE(geo_url.starts_with("http://")) << geo_url;
  const std::string after_scheme = geo_url.substr(7);
  ASSERT_NE(after_scheme.find('/'), std::string::npos) << geo_url;
  EXPECT_EQ(after_scheme.substr(after_scheme.find('/')), "/json") << geo_url;
  // "-H @-" makes curl read the header from stdin, which keeps the token out of argv. The loop
  // below checks that no argument contains it.
  EXPECT_EQ(runs[1].argv, (std::vector<std::string>{"-s", "--max-time", "8", "-H", "@-",
                                                     carbon_url("-33.8688", "151.2093")}));
  EXPECT_EQ(runs[1].stdin_text, "auth-token: cfg-secret\n");
  for (const auto& run : runs)
    for (const std::string& arg : run.argv) EXPECT_EQ(arg.find("secret"), std::string::npos);
}

TEST(Carbon, CacheKeepsFor1800Seconds) {
  FakeEnv env;
  env.route_body(kGeo, R"({"countryCode":"FR","regionName":"IDF"})");
  Locked<CarbonCache> cache;
  using std::chrono::seconds;
  // The cache starts ten hours past the epoch, so a step 500 s back stays after the epoch.
  const auto t0 = SteadyClock::time_point{} + std::chrono::hours(10);
  auto now = t0;
  auto clock = [&] { return now; };

  // The first lookup always asks; the initial "world average" never shows.
  EXPECT_EQ(carbon_g_per_kwh(cache, clock).source, "IDF, FR grid average");
  EXPECT_EQ(env.curl_runs().size(), 1u);

  env.route_body(kGeo, R"({"countryCode":"DE","regionName":"Berlin"})");
  struct Step {
    SteadyClock::duration after_t0;
    const char* source;
    size_t runs;
  };
  // A reading is kept while at most 1800 whole seconds have passed, and 1800.999 s still counts as
  // 1800. A clock that moves backwards keeps the reading. From 1801 s the lookup runs again, and
  // the next 1800 s window counts from that new fetch.
  for (const Step& s : std::initializer_list<Step>{
           {seconds(1800), "IDF, FR grid average", 1},
           {seconds(1800) + std::chrono::milliseconds(999), "IDF, FR grid average", 1},
           {-seconds(500), "IDF, FR grid average", 1},  // a clock running backwards
           {seconds(1801), "Berlin, DE grid average", 2},
           {seconds(1801 + 1800), "Berlin, DE grid average", 2},
           {seconds(1801 + 1801), "Berlin, DE grid average", 3},
       }) {
    now = t0 + s.after_t0;
    EXPECT_EQ(carbon_g_per_kwh(cache, clock).source, s.source);
    EXPECT_EQ(env.curl_runs().size(), s.runs);
  }
}

// A failed lookup is stored with its time like any other, so 1000 s later the placeholder is
// returned without a new curl run, even though the service is now reachable.
TEST(Carbon, FailedLookupIsCachedToo) {
  FakeEnv env;  // nothing reachable
  Locked<CarbonCache> cache;
  auto now = SteadyClock::time_point{};
  auto clock = [&] { return now; };
  EXPECT_EQ(carbon_g_per_kwh(cache, clock).g_per_kwh, 480);
  env.route_body(kGeo, R"({"countryCode":"SE","regionName":"Stockholm"})");
  now += std::chrono::seconds(1000);
  EXPECT_EQ(carbon_g_per_kwh(cache, clock).source, "?, ? grid average");
  EXPECT_EQ(env.curl_runs().size(), 1u);
}

TEST(AdminUsage, Reply) {
  FakeEnv env;
  env.route_body(kGeo, R"({"countryCode":"GB","regionName":"England"})");
  // usage_map and carbon_cache are process-wide. Usage is set for this request and emptied again
  // afterwards, and the cache is cleared so the GB lookup actually runs.
  usage_map().replace({{"tinyllama", {10, 1000000}}});
  carbon_cache().replace(CarbonCache{});  // forget earlier lookups
  Request req;
  req.method = "GET";
  req.url = "/admin/usage";
  ServerCtx ctx;
  Reply reply = handle_admin_usage(req, ctx);
  usage_map().replace({});
  EXPECT_EQ(reply.status, 200u);
  ASSERT_FALSE(reply.headers.empty());
  EXPECT_EQ(reply.headers[0].value, "application/json");
  json body = json::parse(reply.body);
  EXPECT_EQ(body["carbon_source"], "England, GB grid average");
  // GB maps to 230 g/kWh in the country table, since no token means no live reading.
  EXPECT_EQ(body["carbon_g_per_kwh"].get<double>(), 230.0);
  EXPECT_EQ(body["total_requests"], 10);
  EXPECT_EQ(body["models"][0]["model"], "tinyllama");
}

}  // namespace
}  // namespace vt::server
