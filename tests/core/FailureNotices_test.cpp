// When the desktop hears of failing jobs: runs' outcomes, moment by moment, against the notices.
#include "engine/FailureNotices.h"

#include <gtest/gtest.h>
#include <utility>

TEST(FailureNotices, TellsWhenRunsStartFailingAndWhenTheyWorkAgain)
{
    const struct
    {
        const char* name;
        const char* runs; // each job's run ends failed (f) or ok (o); | ends a moment
        int jobs;
        std::vector<std::string> titles;
        const char* body; // what the first notice's body ends with
    } cases[] = {
        {"retries tell nothing",
         "f|f|f|o|",
         1,
         {"An upload job is failing", "An upload job works again"},
         "/in/a.csv on ftp://10.0.0.1: 530 Login **** refused."},
        {"a first run that fails", "f|", 1, {"An upload job is failing"}, "refused."},
        {"runs that work", "o|o|", 1, {}, ""},
        {"a failure undone within the moment", "o|fo|", 1, {}, ""},
        {"twenty at one tick",
         "f|",
         20,
         {"20 upload jobs are failing"},
         "ftp://10.0.0.3: 530 Login **** refused.\nand 17 more"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, std::string>> sent;
        std::function<void()> gathered;
        FailureNotices notices({[&](const std::string& title, const std::string& body) {
                                    sent.emplace_back(title, body);
                                },
                                [&](std::function<void()> later) { gathered = later; }});
        for (const char* run = c.runs; *run != '\0'; ++run) {
            for (int n = 1; n <= c.jobs && *run != '|'; ++n) {
                UploadJob job;
                job.id = static_cast<std::uint64_t>(n);
                job.password = "s3cret";
                job.webAddress = "ftp://ann:s3cret@10.0.0." + std::to_string(n);
                job.destinationFile = "/in/a.csv";
                job.lastRun = {1, *run == 'f', "530 Login s3cret\r\n refused.\r\n"};
                notices.RunEnded(job);
            }
            if (*run == '|' && gathered) {
                std::exchange(gathered, {})();
            }
        }
        std::vector<std::string> titles;
        for (const auto& [title, body] : sent) {
            titles.push_back(title);
            EXPECT_EQ(body.find("s3cret"), std::string::npos) << body;
        }
        EXPECT_EQ(titles, c.titles);
        if (!sent.empty()) {
            EXPECT_TRUE(sent[0].second.ends_with(c.body)) << sent[0].second;
        }
    }
}
