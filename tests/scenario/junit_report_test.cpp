// The JUnit report: what CI reporters read from it, with hostile text escaped.
#include <gtest/gtest.h>

#include <string>

#include "scenario_run.hpp"
#include "test_files.hpp"

namespace {

using namespace veskel::scenario;

class NoPins final : public Target {
public:
    int pin_level(const std::string&) override { return -1; }
    void inject(Fault) override {}
    void set_chip_time(const ChipTime&) override {}
};

std::optional<std::string> no_pins(std::string_view) { return std::nullopt; }

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ScenarioJunit, EscapesMarkupControlsAndBrokenUtf8) {
    EXPECT_EQ(xml_escape("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c&apos;");
    EXPECT_EQ(xml_escape(std::string("x\0y\x1b", 4)), "x\xEF\xBF\xBDy\xEF\xBF\xBD");
    EXPECT_EQ(xml_escape("caf\xC3\xA9 \xC3(\xFF"), "caf\xC3\xA9 \xEF\xBF\xBD(\xEF\xBF\xBD");
    EXPECT_EQ(xml_escape("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
}

TEST(ScenarioJunit, FailingAndPassingRuns) {
    testsupport::TempDir dir;
    testsupport::write_file(dir.file("f.yaml"), "name: a <midnight> & \"more\"\nsteps:\n  - wait-serial: Alarm\n");
    NoPins target;
    {
        ScenarioRun run(dir.file("f.yaml"), dir.file("f.xml"), no_pins, "veskel-pi");
        run.start(target);
        run.engine().console(5, std::string("2021 Year\x01\r\n", 12));
        std::string error;
        EXPECT_EQ(run.finish(1'000'000'000, "stopped", error), kScenarioFailedStatus);
        EXPECT_EQ(error, "");
    }
    const std::string xml = testsupport::read_file(dir.file("f.xml"));
    EXPECT_TRUE(has(xml,
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"veskel-pi\" tests=\"1\" "
                    "failures=\"1\" errors=\"0\""))
        << xml;
    EXPECT_TRUE(has(xml, "<testcase name=\"a &lt;midnight&gt; &amp; &quot;more&quot;\" classname=\"veskel-pi\""));
    EXPECT_TRUE(has(xml,
                    "<failure message=\"scenario &quot;a &lt;midnight&gt; &amp; &quot;more&quot;&quot; failed: "
                    "step 1 (wait-serial &quot;Alarm&quot;, line 3) at 1000.000000 ms: the program ended "
                    "(stopped) before this step was done; last console line &quot;2021 Year\xEF\xBF\xBD&quot;\" "
                    "type=\"wait-serial\">"))
        << xml;
    EXPECT_TRUE(has(xml, "<system-out>2021 Year\xEF\xBF\xBD\n</system-out>"));
    EXPECT_TRUE(has(xml, "</testcase>\n  </testsuite>\n</testsuites>\n"));

    testsupport::write_file(dir.file("p.yaml"), "steps:\n  - wait-serial: Alarm\n");
    {
        ScenarioRun run(dir.file("p.yaml"), dir.file("p.xml"), no_pins, "veskel-fw-emu");
        run.start(target);
        run.engine().console(5, "Alarm !!\r\n");
        std::string error;
        EXPECT_EQ(run.finish(7, "stopped", error), 0);
    }
    const std::string passed = testsupport::read_file(dir.file("p.xml"));
    EXPECT_TRUE(has(passed, "tests=\"1\" failures=\"0\" errors=\"0\"")) << passed;
    EXPECT_FALSE(has(passed, "<failure"));
}

TEST(ScenarioJunit, ABadFileIsAnErrorInTheReportAndRunsNothing) {
    testsupport::TempDir dir;
    testsupport::write_file(dir.file("bad.yaml"), "steps:\n  - wait-uart: x\n");
    EXPECT_THROW(ScenarioRun(dir.file("bad.yaml"), dir.file("bad.xml"), no_pins, "veskel-pi"), ScenarioError);
    const std::string xml = testsupport::read_file(dir.file("bad.xml"));
    EXPECT_TRUE(has(xml, "errors=\"1\"")) << xml;
    EXPECT_TRUE(has(xml, "<error message=\"" + dir.file("bad.yaml") + ":2: unknown step &quot;wait-uart&quot;\""));
    // A report path that is not a regular file is refused before the scenario is read.
    EXPECT_THROW(ScenarioRun(dir.file("bad.yaml"), dir.path(), no_pins, "veskel-pi"), std::runtime_error);
}

}  // namespace
