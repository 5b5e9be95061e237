// When the desktop hears of failing jobs: runs' outcomes, moment by moment, against the notices.
#include "engine/FailureNotices.h"

#include <gtest/gtest.h>
#include <tuple>
#include <utility>

TEST(FailureNotices, TellWhenRunsStartFailingAndWhenTheyWorkAgain)
{
    const auto job = [](int n) { return "\n/in/a.csv on ftp://10.0.0." + std::to_string(n); };
    const auto why = [&job](int n) { return job(n) + ": 530 **** refused."; };
    // In each moment, `count` jobs from `first` on end a run, failed or not; what it sends.
    const std::tuple<int, int, bool, std::vector<std::string>> moments[] = {
        {1, 1, false, {}}, // a first run that works is no news
        {1, 1, true, {"An upload job is failing" + why(1)}},
        {1, 1, true, {}}, // retries
        {1, 1, true, {}},
        {1, 1, false, {"An upload job works again" + job(1)}},
        {2, 20, true, {"20 upload jobs are failing" + why(2) + why(3) + why(4) + "\nand 17 more"}},
    };
    std::vector<std::string> sent;
    std::function<void()> gathered = [] {};
    FailureNotices notices({[&sent](const std::string& title, const std::string& body) {
                                sent.push_back(title + "\n" + body);
                            },
                            [&gathered](std::function<void()> later) { gathered = later; }});
    for (const auto& [first, count, failed, expected] : moments) {
        UploadJob ended;
        ended.password = "s3cret";
        ended.destinationFile = "/in/a.csv";
        ended.lastRun = {1, failed, "530 s3cret\r\n refused.\r\n"};
        for (int n = first; n < first + count; ++n) {
            ended.id = static_cast<std::uint64_t>(n);
            ended.webAddress = "ftp://ann:s3cret@10.0.0." + std::to_string(n);
            notices.RunEnded(ended);
        }
        std::exchange(gathered, [] {})();
        EXPECT_EQ(std::exchange(sent, {}), expected) << first << " " << failed;
    }
}
