// The appliance's program side: made by velq-sim, packages, the updater run
// as a process, and the updater's in-process run state.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "tests/support/appliance.hpp"
#include "updater/plan.hpp"
#include "updater/run_state.hpp"

namespace velq::test {

Appliance::Appliance(std::vector<std::string> initArgs) : root_(dir_.File("appliance")) {
    // This runs "velq-sim init ROOT ARGS...". A nonzero status is only an expectation failure, and
    // VELQ_ROOT is not set here; EnterRoot does that.
    ProcessResult init = Sim("init", initArgs);
    EXPECT_EQ(init.status, 0) << init.output;
}

Appliance::Appliance(CopyOf copy) : root_(dir_.File("appliance")) {
    ProcessRequest request;
    request.program = HostProgram("cp");
    // The source appliance's whole root is copied to this one's root path; a failure is recorded
    // and the object is still built.
    request.argv = {"cp", "-a", copy.from.Root(), root_};
    ProcessResult cp = RunProcess(request);
    EXPECT_EQ(cp.status, 0) << cp.output;
}

ProcessResult Appliance::Sim(const std::string& command, const std::vector<std::string>& args) const {
    ProcessRequest request;
    request.program = SimProgram();
    // The argument order is program name, command, appliance root, then the caller's arguments.
    request.argv = {"velq-sim", command, root_};
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    return RunProcess(request);
}

void Appliance::SimFault(const std::vector<std::string>& fault) const {
    ProcessResult added = Sim("fault", fault);
    ASSERT_EQ(added.status, 0) << added.output;
}

std::string Appliance::MakePackage(const std::vector<std::string>& options, std::string_view folder) const {
    // The package folder's host path comes first, then the built updater via --updater, then the
    // caller's options.
    std::vector<std::string> args{Path(folder), "--updater", UpdaterProgram()};
    args.insert(args.end(), options.begin(), options.end());
    ProcessResult made = Sim("package", args);
    EXPECT_EQ(made.status, 0) << made.output;
    return Path(folder);
}

ProcessResult Appliance::RunUpdater(const std::vector<std::string>& options, std::string_view folder,
                                    std::optional<std::string> argv0, std::optional<std::string> cwd) const {
    ProcessRequest request;
    request.program = Path(folder) + "/updater";
    request.argv = {argv0.value_or(Path(folder) + "/updater")};
    request.cwd = cwd.value_or(Path(folder));
    request.env = {{"VELQ_ROOT", root_}};
    request.confineTo = root_;
    // A folder that does not exist cannot hold the program: take the build's.
    if (::access(request.program.c_str(), X_OK) != 0) request.program = UpdaterProgram();
    if (!cwd && ::access(request.cwd.c_str(), X_OK) != 0) request.cwd = root_;
    request.argv.insert(request.argv.end(), options.begin(), options.end());
    return RunProcess(request);
}

std::string Appliance::FlashFindings() const {
    ProcessResult check = Sim("check");
    // An empty string means the check exited with status 0; otherwise its output is returned.
    return check.status == 0 ? "" : check.output;
}

UpdaterRunTest::UpdaterRunTest(std::vector<std::string> initArgs, bool junior)
    : box_(std::move(initArgs)), root_(box_.Root()), package_(root_ + "/volume1/upd@te") {
    // The appliance becomes VELQ_ROOT before the run state is reset. gJunior is set before
    // UPDTISelectBoardTables so the tables match it. The package folder is made before its path is
    // copied into gszUpdateDir.
    box_.EnterRoot();
    UPDTIResetRunState();
    gJunior = junior;
    UPDTISelectBoardTables(gJunior);
    ::mkdir(package_.c_str(), 0755);
    std::strcpy(gszUpdateDir, package_.c_str());
    std::strcpy(gszVolume, "/volume1");
}

}  // namespace velq::test
