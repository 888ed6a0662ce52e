// The tray icon's state from the policy records, its pictures, and the update icon's status answers.
#include "app_env.h"
#include "catalogue.h"
#include "tray.h"

#include <bridge/command_stream.h>
#include <uilogic/lsp_records.h>

#include <gtest/gtest.h>

#include <QImage>
#include <QTextDocument>

#include <vt_test/skip.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using LSPcmd::LSPinfo_t;
using LSPcmd::LSPrequest_t;

// Follows the tray's data in three stages, each fed by hand so that a failure points to one of
// them. policyStateOf reduces the active and the requested policy records to a TrayState of kind
// and flags, and paintStateIcon turns such a state into an icon. The text side is checked
// separately: tool tips are compared as a user would see them, after any markup is rendered. For
// the update icon, binary replies are built field by field and decoded by applyStatus into a state
// and a tip.
TEST(TrayState, FromThePolicyRecords) {
  struct Case {
    const char* name;
    uint32_t activeKind, requestedKind;
    bool loading, fromDb, connected;
    const char* requestedUser;
    uint32_t kind, flags;
  };
  // The kinds alone do not decide the result: the pair 2 and 2 gives 8 while loading, 4 from the
  // database and 7 otherwise.
  const Case cases[] = {
      {"default driver policy", 0, 0, false, false, false, "", 2, 0},
      {"loading", 2, 2, true, false, false, "", 8, 0},
      {"system file as requested", 2, 2, false, false, false, "", 7, 0},
      {"from the stored database", 2, 2, false, true, false, "", 4, 0},
      {"user file as requested", 5, 5, false, false, false, "", 6, 0},
      {"named user", 5, 5, false, false, false, "bob", 5, 0},
      {"not the requested one", 0, 2, false, false, false, "", 3, 0},
      {"server, connected", 3, 3, false, false, true, "", 7, 2},
      {"server, not connected", 3, 3, false, false, false, "", 7, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LSPinfo_t active;
    LSPrequest_t requested;
    active.request.kind = c.activeKind;
    active.loading = c.loading;
    active.fromConfigDb = c.fromDb;
    active.serverConnected = c.connected;
    requested.kind = c.requestedKind;
    requested.userName = c.requestedUser;
    // Both records name the same user, so a mismatch in the table comes from the kinds alone, as
    // with active 0 and requested 2, which gives 3.
    active.request.userName = c.requestedUser;
    TrayState state;
    TrayWidget::policyStateOf(active, requested, state);
    EXPECT_EQ(state.kind, c.kind);
    EXPECT_EQ(state.flags, c.flags);
  }
}

QImage picture(const TrayState& state, int size) {
  QIcon icon;
  // The icon is painted and fetched at the same size, so the pixels read later are not scaled
  // ones.
  TrayWidget::paintStateIcon(state, size, 2, icon);
  return icon.pixmap(size, size).toImage();
}

TEST(TrayState, PaintedColours) {
  const struct {
    uint32_t kind;
    QRgb colour;
  } cases[] = {{0, qRgb(192, 192, 192)}, {1, qRgb(192, 192, 192)}, {2, qRgb(0, 0, 255)},
               {3, qRgb(255, 0, 0)},     {4, qRgb(255, 255, 0)},   {5, qRgb(192, 192, 0)},
               {6, qRgb(0, 255, 0)},     {7, qRgb(0, 128, 0)},     {8, qRgb(192, 192, 192)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    for (int size : {16, 50}) {
      const QImage image = picture({c.kind, 0}, size);
      // Must stop the test on failure: QIcon may hand out a smaller pixmap than asked for, and the
      // corner pixel would then lie outside the image.
      ASSERT_EQ(image.width(), size);
      // A corner is never covered by a picture.
      EXPECT_EQ(image.pixel(size - 1, 0) & 0xFFFFFF, c.colour & 0xFFFFFF);
    }
  }
  // The policy server's frames.
  EXPECT_EQ(picture({7, 2}, 16).pixel(15, 0) & 0xFFFFFF, qRgb(0, 255, 0) & 0xFFFFFF);
  // Flag 4 turns the corner red where kind 7 without flags has dark green. The mask drops the
  // alpha byte, so only the colour counts.
  EXPECT_EQ(picture({7, 4}, 50).pixel(49, 0) & 0xFFFFFF, qRgb(255, 0, 0) & 0xFFFFFF);
  // Traffic draws other pictures than the idle lock.
  EXPECT_NE(picture({2, 16 | 32}, 16), picture({2, 0}, 16));
}

// Every colour kind and every overlay flag in both sizes against the pictures kept in tests/golden (compared by
// ImageMagick's compare, which must count no differing pixel). VT_UPDATE_GOLDEN=1 writes them anew.
TEST(TrayState, PicturesMatchTheGoldenOnes) {
  if (std::system("command -v compare >/dev/null 2>&1") != 0) {
    // FAIL returns from the test, so the skip below is reached only outside CI, and a missing tool
    // cannot silently drop this check there.
    if (vt_test::under_ci()) FAIL() << "needs compare (imagemagick)";
    GTEST_SKIP() << "needs compare (imagemagick)";
  }
  const std::string golden = std::string(vt_source_dir()) + "/uiface/trayapp/tests/golden/";
  const std::string out = std::string(vt_binary_dir()) + "/artefacts/trayapp/";
  std::filesystem::create_directories(out);
  // Only the variable's presence counts, not its value.
  const bool update = std::getenv("VT_UPDATE_GOLDEN") != nullptr;
  const TrayState states[] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0},  {5, 0},  {6, 0},          {7, 0},
                              {8, 0}, {7, 2}, {7, 4}, {2, 8}, {2, 16}, {2, 32}, {2, 16 | 32 | 8}};
  for (const TrayState& state : states) {
    for (int size : {16, 50}) {
      // Kind, flags and size together keep the names distinct: kind 2 with 16 | 32 | 8 at size 16
      // becomes tray_k2_f56_16.png.
      const std::string name = "tray_k" + std::to_string(state.kind) + "_f" + std::to_string(state.flags) + "_" +
                               std::to_string(size) + ".png";
      SCOPED_TRACE(name);
      ASSERT_TRUE(picture(state, size).save(QString::fromStdString(out + name)));
      // Copied before the comparison, so an updating run compares each picture with its own fresh
      // copy.
      if (update)
        std::filesystem::copy_file(out + name, golden + name, std::filesystem::copy_options::overwrite_existing);
      // compare prints its metric on stderr, which popen does not capture, hence the redirection;
      // "null:" discards the difference image.
      const std::string command = "compare -metric AE '" + golden + name + "' '" + out + name + "' null: 2>&1";
      FILE* p = popen(command.c_str(), "r");
      ASSERT_NE(p, nullptr);
      // Zeroed so that a failed read leaves an empty string, which the check of the first
      // character then rejects.
      char buffer[64] = {};
      const bool read = std::fgets(buffer, sizeof buffer, p) != nullptr;
      pclose(p);
      EXPECT_TRUE(read);
      // The first character is enough: a count of 12 starts with "1", and an error message does
      // not start with "0".
      EXPECT_EQ(std::string(buffer).substr(0, 1), "0") << buffer;
    }
  }
}

// What a tool tip label shows of a text: rendered when it looks like markup, else as it is.
QString rendered(const QString& text) {
  // Qt's own guess decides, as it does for a tool tip whose text format is left automatic.
  if (!Qt::mightBeRichText(text)) return text;
  QTextDocument document;
  document.setHtml(text);
  return document.toPlainText();
}

// The policy's description carries its title from the policy file or server: the tip shows it as written.
TEST(TrayState, TheToolTipShowsThePolicyTitleAsWritten) {
  TrayWidget tray;
  const QString text = "User policy (bob): '<b>Corp</b><br><font color=red>call us</font>' activated at 20.12.2026";
  tray.setStatusText(text, false);
  // Compared after rendering: tags taken as markup would vanish from the plain text, and the <br>
  // would become a line break.
  EXPECT_EQ(rendered(tray.trayWidget()->toolTip()), text);
  tray.setStatusText("Default driver policy", false);
  EXPECT_EQ(tray.trayWidget()->toolTip(), "Default driver policy");
}

TEST(UpdateIcon, StatusAnswers) {
  // One icon takes all the replies in turn, so each must replace what the one before it left.
  UpdateTrayWidget icon;
  // Writes the part common to the replies, a 64-bit number and the status code; fill appends the
  // fields that belong to the code, in reading order.
  const auto status = [](uint32_t code, auto fill) {
    std::string reply;
    CommandStreamOut out(reply);
    out.writeU64(7);
    out.writeU32(code);
    fill(out);
    return reply;
  };
  EXPECT_TRUE(icon.applyStatus(""));
  EXPECT_EQ(icon.state(), UpdateTrayWidget::None);

  // A total of zero must give 0% rather than a division by zero, and an empty file name adds no
  // second line.
  EXPECT_TRUE(icon.applyStatus(status(2, [](CommandStreamOut& o) {
    o.writeU64(0);
    o.writeU64(0);
    o.writeString("");
  })));
  EXPECT_EQ(icon.state(), UpdateTrayWidget::Working);
  EXPECT_EQ(icon.toolTip(), "Downloading update... 0%");
  // The amount done comes before the total: 50 of 100 is 50%, while the reverse order would give
  // 200%.
  EXPECT_TRUE(icon.applyStatus(status(2, [](CommandStreamOut& o) {
    o.writeU64(50);
    o.writeU64(100);
    o.writeString("f.pkg");
  })));
  EXPECT_EQ(icon.toolTip(), "Downloading update... 50%\nCheck file integrity: f.pkg");
  // With done equal to total the download line goes and only the integrity check stays.
  EXPECT_TRUE(icon.applyStatus(status(2, [](CommandStreamOut& o) {
    o.writeU64(100);
    o.writeU64(100);
    o.writeString("f.pkg");
  })));
  EXPECT_EQ(icon.toolTip(), "Check file integrity: f.pkg");
  // A file name that looks like markup is shown as written.
  EXPECT_TRUE(icon.applyStatus(status(2, [](CommandStreamOut& o) {
    o.writeU64(100);
    o.writeU64(100);
    o.writeString("<b>f</b>.pkg");
  })));
  EXPECT_EQ(rendered(icon.toolTip()), "Check file integrity: <b>f</b>.pkg");

  // The count comes first, then that many strings; the empty second one leaves no blank line in
  // the tip.
  EXPECT_TRUE(icon.applyStatus(status(4, [](CommandStreamOut& o) {
    o.writeU32(3);
    o.writeString("no source");
    o.writeString("");
    o.writeString("refused");
  })));
  EXPECT_EQ(icon.state(), UpdateTrayWidget::Failed);
  EXPECT_EQ(icon.toolTip(), "Update error:\nno source\nrefused");
  // No strings leaves the heading alone, without a line break and without the earlier errors.
  EXPECT_TRUE(icon.applyStatus(status(4, [](CommandStreamOut& o) { o.writeU32(0); })));
  EXPECT_EQ(icon.toolTip(), "Update error:");

  EXPECT_TRUE(icon.applyStatus(status(8, [](CommandStreamOut&) {})));
  EXPECT_EQ(icon.state(), UpdateTrayWidget::Done);
  EXPECT_EQ(icon.toolTip(), "Update completed");
  EXPECT_FALSE(icon.applyStatus(status(5, [](CommandStreamOut&) {})));
  // A status cut short.
  EXPECT_THROW(icon.applyStatus(status(2, [](CommandStreamOut& o) { o.writeU32(1); })), const char*);
}

}  // namespace
