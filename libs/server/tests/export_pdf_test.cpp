// The PDF export: its request body, the pages chosen per animation, and whole exports through the Python
// stand-in and the handler.

#include "server/export/pdf.hpp"

#include "base/fs.hpp"
#include "eventually.hpp"
#include "server/runtime.hpp"
#include "server/service/service.hpp"
#include "support/drive.hpp"
#include "support/project_dir.hpp"
#include "support/streamed.hpp"
#include "test_paths.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/write.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace server::pdf_export {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Covers the PDF export in three layers: reading the request record, choosing page frames for an
// animation, and whole exports in a scratch project. The JSON builders feed both the page
// selection tests and the scene scripts, so the same scene text can be checked alone or through a
// full run. Whole exports start either from the export coroutine or from its handler, and the last
// test goes over a loopback connection instead. Paths are relative, so those tests need the
// fixture to have made the project the current directory first.
TEST(ExportPdfParamsTest, ObjectArrayAndSelections) {
  const ExportPdfParams expected{"talk.tvsq", "slides", 30, FrameSelection::cue_plus_key_frames};
  auto read = [](std::string_view body) { return service::read_record<ExportPdfParams>(body); };
  EXPECT_EQ(
      read(
          R"({"frame_selection":"cue_plus_key_frames","fps":30,"filename":"slides","seq_path":"talk.tvsq"})"),
      expected);
  // The array form has no keys, so position decides: sequence path, file name, fps, selection, the
  // same order as in `expected`.
  EXPECT_EQ(read(R"(["talk.tvsq","slides",30,"cue_plus_key_frames"])"), expected);
  EXPECT_EQ(read(R"(["a","b",1,"all_frames"])")->frame_selection, FrameSelection::all_frames);
  EXPECT_EQ(read(R"(["a","b",1,"cue_frames"])")->frame_selection, FrameSelection::cue_frames);

  const auto unknown = read(R"(["a","b",1,"cues"])");
  ASSERT_FALSE(unknown);
  // The reported column is the end of the bad value: `"cues"` opens at column 12 and its closing
  // quote stands at 17.
  EXPECT_EQ(
      unknown.error().message,
      "unknown variant `cues`, expected one of `cue_frames`, `cue_plus_key_frames`, `all_frames` at line 1 "
      "column 17");
  // The selection has no default, so leaving it out fails the read.
  EXPECT_THAT(read(R"({"seq_path":"a","filename":"b","fps":1})").error().message,
              HasSubstr("missing field `frame_selection`"));
  EXPECT_THAT(read("3").error().message, HasSubstr("expected struct ExportPdfParams"));
}

// A scene record; `nodes` is the JSON of its node list.
std::string scene(std::uint32_t frames, std::string_view cues, std::string_view nodes = "[]",
                  std::string_view children = "[]") {
  // The arguments are pasted in as raw JSON, so each list has to be valid JSON already. `children`
  // holds the ids of records in `nodes`, so a test that shows a node passes both.
  return R"({"scene":{"frames":)" + std::to_string(frames) +
         R"(,"width":40,"height":30,"fill_color":"#ffffff",)" + R"("cues":)" + std::string(cues) +
         R"(,"children":)" + std::string(children) + R"(},"nodes":)" + std::string(nodes) + "}";
}

// A rectangle shown from frame `start` to frame `end`.
std::string shown_rect(int id, std::uint32_t start, std::uint32_t end) {
  return R"({"id":)" + std::to_string(id) + R"(,"kind":"rect","start":)" + std::to_string(start) +
         R"(,"end":)" + std::to_string(end) +
         R"(,"x":0,"y":0,"width":5,"height":5,"z_level":0,"fill_color":"#ff0000",)"
         R"("stroke_color":null,"stroke_width":0,"alpha":1})";
}

// EXPECT is used because ASSERT returns without a value and cannot stand in a function that gives
// one. JSON that does not parse is therefore recorded as a failure, and the test goes on with an
// empty list.
std::vector<std::uint32_t> pages(std::string_view json, FrameSelection selection) {
  auto anim = engine::animdef::AnimationDef::from_json(json);
  EXPECT_TRUE(anim) << anim.error().message;
  return anim ? page_frames(*anim, selection) : std::vector<std::uint32_t>{};
}

TEST(PageFramesTest, CuesAndKeyFramesAreShiftedToGlobalFrames) {
  // Cues as written (duplicates and order) give each page once, ascending.
  EXPECT_THAT(pages(scene(50, "[40,10,40]"), FrameSelection::cue_frames), ElementsAre(10, 40));
  // Two scenes of 30: the second's cues 0 and 5 are global frames 30 and 35.
  EXPECT_THAT(pages("[" + scene(30, "[]") + "," + scene(30, "[0,5]") + "]", FrameSelection::cue_frames),
              ElementsAre(30, 35));
  // Without cues there are no pages at all; frame 0 is not put in as a substitute.
  EXPECT_THAT(pages(scene(30, "[]"), FrameSelection::cue_frames), ElementsAre());
  // Key frames join the cues; 60 lies one past the scene and stays.
  const std::string keyed =
      scene(60, "[20]", "[" + shown_rect(1, 0, 60) + "," + shown_rect(2, 20, 60) + "]", "[1,2]");
  // The cue gives 20, the first rectangle 0 and 60, the second 20 and 60; merged without repeats
  // that is 0, 20, 60.
  EXPECT_THAT(pages(keyed, FrameSelection::cue_plus_key_frames), ElementsAre(0, 20, 60));
  EXPECT_THAT(pages(keyed, FrameSelection::cue_frames), ElementsAre(20));
  // Scenes of 30 and 20 frames give 50 pages, and the cue at 3 adds no second page for its frame.
  EXPECT_EQ(pages("[" + scene(30, "[3]") + "," + scene(20, "[]") + "]", FrameSelection::all_frames).size(),
            50u);
}

// A project directory that is the current directory, with its own TMPDIR and the Python stand-in.
class PdfExportTest : public server::testing::ProjectDirTest {
 protected:
  // Replaces the whole file. The stream does not create directories and reports nothing here, so
  // the parent directory must exist.
  static void write(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // The scene file is a script that hands its tree to `write_tree`. The raw triple-quoted literal
  // keeps the JSON's quotes and backslashes as they are, so the JSON must not contain three single
  // quotes in a row.
  static void scene_file(const fs::path& path, const std::string& json) {
    write(path, "write_tree(r'''" + json + "''')\n");
  }
  // Overwrites `talk.tvsq`, so a test can call it again. The comma goes before the second and
  // later names, and names are not escaped.
  static void sequence(const std::vector<std::string>& scenes) {
    std::string text = R"({"scene_files":[)";
    for (std::size_t i = 0; i < scenes.size(); ++i) text += (i ? ",\"" : "\"") + scenes[i] + "\"";
    write("talk.tvsq", text + "]}");
  }
  // -1 also for a file that qpdf finds fault with (its exit status 3 marks warnings).
  static int page_count(const fs::path& pdf) {
    if (std::system(("qpdf --check " + pdf.string() + " > /dev/null").c_str()) != 0) return -1;
    // `std::system` gives back an exit status and not the output, so the count takes the way
    // through a file.
    const std::string command = "qpdf --show-npages " + pdf.string() + " > npages.txt";
    if (std::system(command.c_str()) != 0) return -1;
    std::ifstream in("npages.txt");
    // Extraction from an empty file stops before it stores anything, which leaves the -1 in place.
    int n = -1;
    in >> n;
    return n;
  }
  static bool ran_anything() { return fs::exists("runs.log"); }

  // Goes past the HTTP layer, so status and result can be checked as fields. The state is new for
  // each call; what carries over between calls is the files on disk.
  static exports::ExportAnswer run_export(ExportPdfParams params) {
    return server::testing::drive(export_pdf(service::AppState::create({}, "t"), std::move(params)));
  }
  static service::Response post(std::string body) {
    service::Request request(service::http::verb::post, "/export-pdf?token=t", 11);
    request.set(boost::beast::http::field::content_type, "application/json");
    request.body() = std::move(body);
    auto outcome =
        server::testing::drive(export_pdf_handler(service::AppState::create({}, "t"), request, ""));
    // A plain response is an answer given before streaming began. Otherwise the body has to be
    // read to its end before the status and text can be checked.
    if (auto* refused = std::get_if<service::Response>(&outcome)) return std::move(*refused);
    auto reply = server::testing::read_streamed(std::get<service::Streamed>(outcome));
    EXPECT_TRUE(reply.response);
    return reply.response.value_or(service::Response{});
  }
  // The process ids of the runs the stand-in logged.
  static std::vector<int> run_pids() {
    std::vector<int> pids;
    std::ifstream in("runs.log");
    // The 7 is the length of `"pid": ` with its space, so parsing begins at the first digit and
    // `stoi` stops after the last one.
    for (std::string line; std::getline(in, line);)
      pids.push_back(std::stoi(line.substr(line.find("\"pid\": ") + 7)));
    return pids;
  }

 private:
};

TEST_F(PdfExportTest, CuesOfEveryFileBecomePagesInSequenceOrder) {
  scene_file("scenes/a.tvpy", scene(50, "[10,40]"));
  scene_file("scenes/b.tvpy", "[" + scene(30, "[]") + "," + scene(30, "[0,5]") + "]");
  sequence({"scenes/a.tvpy", "scenes/b.tvpy"});
  // The blanks around the name are trimmed and the suffix is added, giving `slides.pdf`; an fps of
  // 0 does not hinder a PDF.
  const auto answer = run_export({"talk.tvsq", " slides ", 0, FrameSelection::cue_frames});
  ASSERT_EQ(answer.result.to_json(), R"({"success":true,"path":"exports/slides.pdf"})");
  // Two cues from the first file and two from the second scene of the other make four pages.
  EXPECT_EQ(page_count("exports/slides.pdf"), 4);
  EXPECT_TRUE(fs::is_empty("tmp"));

  const auto all = run_export({"talk.tvsq", "all.pdf", 24, FrameSelection::all_frames});
  ASSERT_TRUE(all.result.success) << *all.result.error;
  // 50 frames and twice 30 make 110. The name already ends in `.pdf`, so no second suffix is
  // added.
  EXPECT_EQ(page_count("exports/all.pdf"), 110);
}

TEST_F(PdfExportTest, FailuresAnswer500AndLeaveNoDirectoryNorDocument) {
  scene_file("scenes/a.tvpy", scene(10, "[1]"));
  // The first scene is valid, so the failure can come from this one alone.
  write("scenes/b.tvpy", "write_tree('{bad')\n");
  sequence({"scenes/a.tvpy", "scenes/b.tvpy"});
  const auto broken = run_export({"talk.tvsq", "slides", 24, FrameSelection::cue_frames});
  EXPECT_EQ(broken.status, 500u);
  EXPECT_THAT(*broken.result.error, HasSubstr("Failed to create PDF: "));
  EXPECT_TRUE(fs::is_empty("tmp"));
  EXPECT_FALSE(fs::exists("exports/slides.pdf"));

  scene_file("scenes/b.tvpy", scene(10, "[1]"));
  // A directory under the document's name makes the final write fail although both scenes are now
  // valid, which shows that the work directory goes on a late failure too.
  fs::create_directories("exports/taken.pdf");
  const auto taken = run_export({"talk.tvsq", "taken", 24, FrameSelection::cue_frames});
  EXPECT_EQ(taken.status, 500u);
  EXPECT_EQ(taken.result.error,
            "Failed to create PDF: failed to write exports/taken.pdf: Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_empty("tmp"));

  // A bad name is the caller's mistake and answers 400, unlike the 500 of the failures above.
  const auto named = run_export({"talk.tvsq", "a\\b", 24, FrameSelection::cue_frames});
  EXPECT_EQ(named.status, 400u);
  EXPECT_EQ(named.result.error, "Invalid filename");
}

// A NUL would cut the path short where the system reads it, and another file would be read.
TEST_F(PdfExportTest, NulInTheSequencePathIsAnUnreadableSequence) {
  scene_file("scenes/a.tvpy", scene(10, "[1]"));
  sequence({"scenes/a.tvpy"});
  // The JSON escape decodes to a real NUL. `talk.tvsq` exists, so a path cut at that point would
  // find a readable sequence and the export would go through.
  const auto nul = post(R"(["talk.tvsq\u0000junk","s",1,"cue_frames"])");
  EXPECT_EQ(nul.result(), service::http::status::bad_request);
  EXPECT_EQ(
      nul.body(),
      R"({"success":false,"error":"Failed to read sequence talk.tvsq\u0000junk: path contains a NUL byte"})");
  EXPECT_FALSE(ran_anything());
  EXPECT_FALSE(fs::exists("exports/s.pdf"));
}

TEST_F(PdfExportTest, UnknownSelectionIs422BeforeAnyRun) {
  scene_file("scenes/a.tvpy", scene(10, "[1]"));
  sequence({"scenes/a.tvpy"});
  const auto refused = post(R"({"seq_path":"talk.tvsq","filename":"s","fps":1,"frame_selection":"cues"})");
  EXPECT_EQ(refused.result(), service::http::status::unprocessable_entity);
  EXPECT_THAT(refused.body(), HasSubstr("unknown variant `cues`"));
  EXPECT_FALSE(ran_anything());
  // A missing field answers 400, while an unknown value for a present field answers 422.
  EXPECT_EQ(post(R"({"seq_path":"talk.tvsq","filename":"s","fps":1})").result(),
            service::http::status::bad_request);

  // The same project exports once the request is right, so the refusals above came from their
  // bodies and not from the files.
  const auto answered = post(R"(["talk.tvsq","s",1,"cue_frames"])");
  EXPECT_EQ(answered.result(), service::http::status::ok);
  EXPECT_EQ(answered.body(), R"({"success":true,"path":"exports/s.pdf"})");
  EXPECT_EQ(page_count("exports/s.pdf"), 1);
}

// A client that closes its request while the pages are made stops the export: no document, no temporary
// file, no work directory.
TEST_F(PdfExportTest, AClosedRequestStopsTheExportAndLeavesNoFile) {
  // Forty rectangles over 3000 frames, with a page for each frame, make the page step long enough
  // for the client to leave during it.
  std::string rects;
  for (int id = 1; id <= 40; ++id) rects += (id > 1 ? "," : "") + shown_rect(id, 0, 3000);
  std::string children;
  for (int id = 1; id <= 40; ++id) children += (id > 1 ? "," : "") + std::to_string(id);
  scene_file("scenes/a.tvpy", scene(3000, "[0]", "[" + rects + "]", "[" + children + "]"));
  sequence({"scenes/a.tvpy"});
  auto acceptor = service::bind_loopback(runtime::current().workers(), 0);
  ASSERT_TRUE(acceptor) << acceptor.error().message;
  // The port was chosen by the system because 0 was asked for, and it has to be read before the
  // acceptor is moved into the server.
  const std::uint16_t port = acceptor->local_endpoint().port();
  boost::asio::co_spawn(
      runtime::current().workers(),
      service::serve(std::move(*acceptor), service::AppState::create({}, "tok"), fs::canonical(".")),
      boost::asio::detached);

  // One deadline serves both waits, so together they have 60 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The outcome is dropped on purpose: the checks after each wait decide whether the test fails.
  const auto wait = [&](const auto& done) {
    (void)base::testing::eventually(deadline, done, std::chrono::milliseconds(10));
  };
  {
    // The socket lives in this block and no answer is read from it; leaving the block closes the
    // connection, which is the event under test.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket client(io);
    client.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    service::Request request(service::http::verb::post, "/export-pdf?token=tok", 11);
    request.set(boost::beast::http::field::host, "localhost");
    request.set(boost::beast::http::field::content_type, "application/json");
    request.body() = R"(["talk.tvsq","slides",24,"all_frames"])";
    request.prepare_payload();
    service::http::write(client, request);
    // The scene run has ended: the pages are being made.
    wait([] { return run_pids().size() == 1 && ::kill(run_pids()[0], 0) != 0; });
    // Signal 0 delivers nothing and just asks whether the process exists, so a nonzero result
    // means the scene run is over.
    ASSERT_NE(::kill(run_pids()[0], 0), 0);
    // The work directory must still be there when the client leaves; otherwise an export that had
    // already finished could pass for a stopped one.
    ASSERT_FALSE(fs::is_empty("tmp"));
  }
  wait([] { return fs::is_empty("tmp"); });
  EXPECT_TRUE(fs::is_empty("tmp")) << "the job has ended and its work directory is gone";
  EXPECT_FALSE(fs::exists("exports/slides.pdf"));
  // `is_empty` throws for a missing path, so this also requires that the exports directory had
  // been made.
  EXPECT_TRUE(fs::is_empty("exports")) << "no temporary file left";
}

}  // namespace
}  // namespace server::pdf_export
