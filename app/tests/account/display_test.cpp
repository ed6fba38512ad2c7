// "Отображение": the edited copy, the slider's steps, and "Применить"
// reaching the session's display value, the stored layout numbers and the
// root's display callback at once.

#include <QComboBox>
#include <QSlider>

#include "account/display_settings.h"
#include "account_test_support.h"
#include "shell/home_screen.h"

namespace kiv::test {
namespace {

// True if either layout number is in the session's state; a missing layout, or one that is not an
// object, counts as nothing stored.
bool storesDisplay(const OrvoSession& s) {
  const Json state = s.chatStateObject();
  auto layout = state.find("layout");
  return layout != state.end() && layout->is_object() &&
         (layout->contains("display-scale") || layout->contains("display-density"));
}

TEST(DisplaySettingsDialog, CancelAndResetChangeNothingOutsideTheDialog) {
  AccountFixture f(Json::array());
  auto dialog = show(std::make_unique<DisplaySettingsDialog>(*f.session));
  EXPECT_EQ(dialog->windowTitle(), "Отображение");
  EXPECT_EQ(dialog->heading()->text(), "Масштаб текста · 100%");
  EXPECT_EQ(dialog->densityBox()->currentText(), "Стандартная");
  // Position 6 is 85 + 5 * 6 = 115 percent.
  dialog->slider()->setValue(6);
  EXPECT_EQ(dialog->heading()->text(), "Масштаб текста · 115%");
  dialog->densityBox()->setCurrentIndex(0);
  // setCurrentIndex does not emit activated, which Qt keeps for a choice made by the user, so the
  // test emits it itself.
  emit dialog->densityBox()->activated(0);
  EXPECT_DOUBLE_EQ(dialog->density(), -2.0);
  button(dialog.get(), "Сбросить")->click();
  EXPECT_DOUBLE_EQ(dialog->scale(), 1.0);
  EXPECT_DOUBLE_EQ(dialog->density(), 0.0);
  EXPECT_EQ(dialog->densityBox()->currentText(), "Стандартная");
  // Position 3 is the default: 85 + 5 * 3 = 100 percent.
  EXPECT_EQ(dialog->slider()->value(), 3);
  // Moves away from the default again, so that Cancel has an unapplied change to drop.
  dialog->slider()->setValue(13);
  button(dialog.get(), "Отмена")->click();
  EXPECT_FALSE(dialog->isVisible());
  // DisplaySettings lists density first, then scale.
  EXPECT_EQ(f.session->display(), (DisplaySettings{0.0, 1.0}));
  EXPECT_FALSE(storesDisplay(*f.session));
}

TEST(DisplaySettingsDialog, TheSliderSnapsToWholeFivePercentSteps) {
  AccountFixture f(Json::array());
  auto dialog = show(std::make_unique<DisplaySettingsDialog>(*f.session));
  // Both ends are included: position 0 gives 85 percent and position 13 gives 150.
  for (int position = 0; position <= DisplaySettingsDialog::kScaleSteps; ++position) {
    dialog->slider()->setValue(position);
    const int percent = 85 + 5 * position;
    EXPECT_DOUBLE_EQ(dialog->scale(), percent / 100.0);
    EXPECT_EQ(dialog->heading()->text(), QString("Масштаб текста · %1%").arg(percent));
  }
  EXPECT_EQ(dialog->slider()->minimum(), 0);
  EXPECT_EQ(dialog->slider()->maximum(), 13);
  screenshot(dialog.get(), "display_settings");
}

TEST(DisplaySettingsDialog, ApplyReachesTheRootAtOnceAndIsStored) {
  FakeWorker fake;
  // The first chatState request gets the stored layout, once; later ones, such as the write after
  // Apply, get null. Both stored numbers lie outside the range the dialog offers.
  fake.rules(J(R"([
    {"op":"restore","actions":[{"answer":{"user":"@anna:kiv","code":"ABCD"}}]},
    {"op":"chatState","times":1,"actions":[{"answer":{"layout":{"display-scale":2.0,"display-density":-7}}}]},
    {"op":"chatState","actions":[{"answer":null}]},
    {"op":"sync","actions":[{"answer":{"account":{"user":"@anna:kiv","code":"ABCD"},"rooms":[]}}]}])"));
  std::vector<DisplaySettings> applied;
  OrvoHome::Options options;
  options.dataDirectory = fake.path(QStringLiteral("kiv-worker-v1"));
  options.workerProgram = QStringLiteral(KIV_FAKE_WORKER);
  auto home = std::make_unique<OrvoHome>(
      std::nullopt, [&](const DisplaySettings& s) { applied.push_back(s); }, options);
  home->show();
  ASSERT_TRUE(spinUntil([&] { return home->signedIn() && home->session()->stateLoaded(); }));
  // An old stored scale beyond the range comes back clamped.
  EXPECT_EQ(home->session()->display(), (DisplaySettings{-2.0, 1.5}));
  // Drops whatever the callback received during start-up, so the count below belongs to Apply
  // alone.
  applied.clear();

  auto* dialog = openDisplaySettingsDialog(home.get(), *home->session());
  // Nobody here owns the dialog. The guarded pointer turns null when it is destroyed, which the
  // test waits for below; the raw pointer must not be used after that.
  QPointer<DisplaySettingsDialog> alive(dialog);
  EXPECT_EQ(dialog->heading()->text(), "Масштаб текста · 150%");
  EXPECT_EQ(dialog->densityBox()->currentText(), "Компактная");
  dialog->slider()->setValue(6);
  // Index 2 is the roomy end, density 2.0, opposite the -2.0 at index 0.
  dialog->densityBox()->setCurrentIndex(2);
  emit dialog->densityBox()->activated(2);
  button(dialog, "Применить")->click();
  // At once, before any event runs.
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0], (DisplaySettings{2.0, 1.15}));
  EXPECT_EQ(home->session()->display(), (DisplaySettings{2.0, 1.15}));
  const Json layout = home->session()->chatStateObject()["layout"];
  EXPECT_DOUBLE_EQ(layout["display-scale"].get<double>(), 1.15);
  EXPECT_DOUBLE_EQ(layout["display-density"].get<double>(), 2.0);
  EXPECT_TRUE(spinUntil([&] { return alive.isNull(); }));
  // The state write carries the new numbers.
  EXPECT_TRUE(spinUntil([&] {
    // Requests without a "state" are passed over, since only a write carries one. Comparing
    // doubles exactly works because 1.15 comes through JSON as the same value.
    for (const auto& line : fake.requests("chatState")) {
      if (line.contains("state") && line["state"]["layout"].value("display-scale", 0.0) == 1.15)
        return true;
    }
    return false;
  }));
  home.reset();
}

}  // namespace
}  // namespace kiv::test
