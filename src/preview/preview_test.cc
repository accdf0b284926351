#include "src/preview/preview.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/files.h"
#include "testing/temp_dir.h"

namespace qf::preview {
namespace {

namespace fs = std::filesystem;

// A folder with a configuration, one message and an installed helper
// reached through a link in another folder, as /usr/bin and the mail
// server's helper folder have it.
class RunPreview : public ::testing::Test {
 protected:
  RunPreview() {
    test::write_file(dir_ / "real/quillon-filter", "#!/bin/sh\n");
    fs::permissions(dir_ / "real/quillon-filter", fs::perms::owner_all);
    fs::create_directory(dir_ / "linked");
    fs::create_symlink(dir_ / "real/quillon-filter", dir_ / "linked/quillon-filter");
    test::write_file(dir_ / "quillon-filter.cfg", "hostname_map=corp.internal:example.com\n");
    test::write_file(dir_ / "m.qf", "From: <a@corp.internal>\r\n\r\nbody");
    request_.config = dir_ / "quillon-filter.cfg";
    request_.inputs = {dir_ / "m.qf"};
    request_.program_dir = dir_ / "elsewhere";
  }

  TempDir dir_{"qf-run-preview"};
  PreviewRequest request_;
};

TEST_F(RunPreview, RecordsTheRealFolderOfTheHelper) {
  struct Case {
    const char* name;
    fs::path helper;  // named with --helper, or beside the program
    bool named;
  };
  const Case kCases[] = {
      {"named through a link", dir_ / "linked/quillon-filter", true},
      {"beside this program, through a link", dir_ / "linked/quillon-filter", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PreviewRequest request = request_;
    if (c.named) {
      request.helper = c.helper;
    } else {
      request.program_dir = c.helper.parent_path();
    }
    auto report = run_preview(request);
    ASSERT_TRUE(report.has_value()) << report.error().message;
    EXPECT_EQ(report->helper_dir, fs::canonical(fs::path(dir_ / "real")));
    EXPECT_TRUE(report->run_failures.empty());
    ASSERT_EQ(report->messages.size(), 1u);
    EXPECT_EQ(report->messages[0].status, MessageStatus::Changed);
    EXPECT_EQ(preview_exit_status(*report), 0);
  }
}

TEST_F(RunPreview, NoHelperIsARunFailureButTheMessagesAreShown) {
  request_.helper = dir_ / "real";  // a folder, not an executable file
  auto report = run_preview(request_);
  ASSERT_TRUE(report.has_value()) << report.error().message;
  EXPECT_EQ(report->helper_dir, std::nullopt);
  ASSERT_EQ(report->run_failures.size(), 1u);
  EXPECT_NE(report->run_failures[0].find("is not an executable file"), std::string::npos);
  ASSERT_EQ(report->messages.size(), 1u);
  EXPECT_EQ(report->messages[0].status, MessageStatus::Changed);
  EXPECT_EQ(report->messages[0].rules,
            std::vector<std::string>{"  HOSTNAME: corp.internal -> example.com in from"});
  EXPECT_EQ(preview_exit_status(*report), 1);
}

}  // namespace
}  // namespace qf::preview
