// `decideLaneCopy` held to the rule its header states, row by row, for our own lane and another
// device's.
#include "sharing/relay/lane_copy_decision.h"

#include <gtest/gtest.h>

namespace vostrelle::sharing::relay {
namespace {

using Action = LaneCopyAction;
using Stage = LaneCopyStage;

// Each row gives the view's inputs and the action expected for our own lane and for another
// device's, and every row is run once for each kind of lane.
TEST(LaneCopyDecision, AnswersTheRuleOfItsHeader) {
  // Count 0 stands for nothing held, or for no copy at the relay.
  const sync::LaneSummary none{0, ""};
  const sync::LaneSummary three{3, "h3"};
  const sync::LaneSummary five{5, "h5"};
  // Same count as five on another head: at summary with heldPassesThrough false, relay 5 is
  // neither above held 5 nor below start 0, so the row ends at TakeCopy.
  const sync::LaneSummary fiveElse{5, "x5"};
  const sync::LaneSummary eight{8, "h8"};
  // Rows that leave off the trailing fields keep refused false and meetsOurs true; since the rows
  // fill fields by position, a row that sets meetsOurs must also give refused.
  const struct {
    const char* name;
    Stage stage;
    std::int32_t start;
    sync::LaneSummary held;
    sync::LaneSummary relay;
    bool passes;
    bool readToEnd;
    // own and another hold the expected actions for the same view with own set true and false.
    Action own;
    Action another;
    bool refused = false;
    // Defaults to true, as in LaneCopyView, so only rows that pass false can reach the first
    // fetched check.
    bool meetsOurs = true;
  } cases[] = {
      {"the same count and head", Stage::Summary, 0, five, five, false, true, Action::Nothing,
       Action::Nothing},
      {"the same, fetched", Stage::Fetched, 0, five, five, false, true, Action::Nothing, Action::Nothing},
      {"the same, both empty", Stage::Summary, 0, none, none, true, true, Action::Nothing, Action::Nothing},
      {"longer than ours", Stage::Summary, 0, five, eight, false, true, Action::Fetch, Action::Fetch},
      {"longer than the nothing we hold", Stage::Summary, 0, none, eight, false, true, Action::Fetch,
       Action::Fetch},
      {"none, of a lane we hold from 0", Stage::Summary, 0, five, none, true, true, Action::UploadAfter,
       Action::UploadAfter},
      {"a prefix of ours", Stage::Summary, 0, five, three, true, true, Action::UploadAfter,
       Action::UploadAfter},
      {"a prefix of ours from our start on", Stage::Summary, 3, five, three, true, true, Action::UploadAfter,
       Action::UploadAfter},
      {"ends below our start", Stage::Summary, 4, five, three, false, true, Action::KeepBoth,
       Action::KeepBoth},
      {"none, of a lane we hold from a base", Stage::Summary, 4, five, none, true, true, Action::KeepBoth,
       Action::KeepBoth},
      {"ends below our start, and refused what we wrote", Stage::Summary, 4, five, three, false, true,
       Action::MoveOn, Action::KeepBoth, true},
      {"none, of a lane we hold from a base, and refused what we wrote", Stage::Summary, 4, five, none, true,
       true, Action::MoveOn, Action::KeepBoth, true},
      {"a prefix of ours, and refused what we wrote", Stage::Summary, 0, five, three, true, true,
       Action::UploadAfter, Action::UploadAfter, true},
      {"parts from ours, and refused what we wrote", Stage::Summary, 0, five, fiveElse, false, true,
       Action::TakeCopy, Action::TakeCopy, true},
      {"parts from ours, as long", Stage::Summary, 0, five, fiveElse, false, true, Action::TakeCopy,
       Action::TakeCopy},
      {"parts from ours, shorter", Stage::Summary, 0, five, three, false, true, Action::TakeCopy,
       Action::TakeCopy},
      {"as long, fetched", Stage::Fetched, 0, five, fiveElse, false, true, Action::TakeCopy,
       Action::TakeCopy},
      {"a prefix, fetched", Stage::Fetched, 0, five, three, true, true, Action::UploadAfter,
       Action::UploadAfter},
      {"below our start, fetched", Stage::Fetched, 4, five, three, false, true, Action::KeepBoth,
       Action::KeepBoth},
      {"still longer, the read cut short or failed", Stage::Fetched, 0, five, eight, false, false,
       Action::TakeCopy, Action::Fetch},
      {"still longer, we hold nothing", Stage::Fetched, 0, none, eight, false, true, Action::StartAtRelay,
       Action::TakeCopy},
      {"still longer, we hold nothing and the read failed", Stage::Fetched, 0, none, eight, false, false,
       Action::TakeCopy, Action::Fetch},
      {"still longer, what came does not continue ours", Stage::Fetched, 0, five, eight, false, true,
       Action::TakeCopy, Action::TakeCopy},
      {"still longer, serving nothing that meets ours", Stage::Fetched, 0, five, eight, false, true,
       Action::StartAtRelay, Action::Wait, false, false},
      {"still longer, serving nothing that meets ours, and the read failed", Stage::Fetched, 0, five, eight,
       false, false, Action::TakeCopy, Action::Fetch, false, false},
      {"as long, serving nothing that meets ours", Stage::Fetched, 0, five, fiveElse, false, true,
       Action::StartAtRelay, Action::TakeCopy, false, false},
      {"below our start, serving nothing that meets ours", Stage::Fetched, 4, five, three, false, true,
       Action::KeepBoth, Action::KeepBoth, false, false},
  };
  // Rows that expect one action for both kinds of lane show that own plays no part in that case.
  for (const auto& c : cases) {
    for (const bool own : {true, false}) {
      // The trace names the row and the kind of lane, so a failure shows which of the two runs
      // broke.
      SCOPED_TRACE(std::string(c.name) + (own ? ", own lane" : ", another's lane"));
      // Every field of the view is set from the row, so no default of LaneCopyView decides a case.
      LaneCopyView view;
      view.own = own;
      view.stage = c.stage;
      view.start = c.start;
      view.held = c.held;
      view.relay = c.relay;
      view.heldPassesThrough = c.passes;
      // A read not to its end matters for a fetched copy still longer: held 5, relay 8 gives
      // TakeCopy for our own lane and Fetch for another's, since the first check needs the read
      // whole.
      view.readToEnd = c.readToEnd;
      // refused turns KeepBoth into MoveOn only on our own lane: start 4 with relay 3 or none lies
      // below the start, while relay 3 over start 0 stays UploadAfter.
      view.refused = c.refused;
      // As long, meeting nothing: relay 5 is above start 0, so our own lane gets StartAtRelay, but
      // not above held 5, so another's falls through to TakeCopy.
      view.meetsOurs = c.meetsOurs;
      EXPECT_EQ(decideLaneCopy(view), own ? c.own : c.another);
    }
  }
}

}  // namespace
}  // namespace vostrelle::sharing::relay
