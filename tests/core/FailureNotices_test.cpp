// When the desktop hears of failing jobs: runs' outcomes, moment by moment, against the notices.
#include "engine/FailureNotices.h"

#include <gtest/gtest.h>
#include <utility>

TEST(FailureNotices, TellWhenRunsStartFailingAndWhenTheyWorkAgain)
{
    const std::string failing = "An upload job is failing\n/in/a.csv on ftp://10.0.0.";
    const struct
    {
        const char* runs; // every job's run ends failed (f) or ok (o); | ends a moment
        int jobs;
        std::vector<std::string> sent; // each notice's title and body
    } cases[] = {
        {"f|f|f|o|",
         1,
         {failing + "1: 530 **** refused.",
          "An upload job works again\n/in/a.csv on ftp://10.0.0.1"}},
        {"o|o|", 1, {}},
        {"o|fo|", 1, {}},
        {"f|",
         20,
         {"20 upload jobs are failing\n/in/a.csv on ftp://10.0.0.1: 530 **** refused.\n/in/a.csv "
          "on "
          "ftp://10.0.0.2: 530 **** refused.\n/in/a.csv on ftp://10.0.0.3: 530 **** refused.\nand "
          "17 more"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> sent;
        std::function<void()> gathered;
        FailureNotices notices({[&](const std::string& title, const std::string& body) {
                                    sent.push_back(title + "\n" + body);
                                },
                                [&](std::function<void()> later) { gathered = later; }});
        for (const char* run = c.runs; *run != '\0'; ++run) {
            UploadJob job;
            job.password = "s3cret";
            job.destinationFile = "/in/a.csv";
            job.lastRun = {1, *run == 'f', "530 s3cret\r\n refused.\r\n"};
            for (int n = 1; n <= c.jobs && *run != '|'; ++n) {
                job.id = static_cast<std::uint64_t>(n);
                job.webAddress = "ftp://ann:s3cret@10.0.0." + std::to_string(n);
                notices.RunEnded(job);
            }
            if (*run == '|' && gathered) {
                std::exchange(gathered, {})();
            }
        }
        EXPECT_EQ(sent, c.sent) << c.runs;
    }
}
