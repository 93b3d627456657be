// What the analysis tests share: the model ids, version files, message
// patterns, and the junior appliance the analysis runs on with its log
// readers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/appliance.hpp"
#include "tests/support/temp_dir.hpp"
#include "updater/analysis.hpp"
#include "updater/run_state.hpp"

namespace velq::test::analysis_fixture {

inline constexpr const char* kModel = "velquard_powerpc_240k+_1hd";
inline constexpr const char* kNewModel = "velquard_ppc824x_1hd";  // not one of the old models
inline constexpr const char* kWhole = "ErrUPDTIAnalyze_WholeSystem(#): ";

// "M.m.P.B" as a version file; P may be a text such as beta1.
inline std::string VersionFile(const std::string& model, const std::string& version) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t dot; (dot = version.find('.', start)) != std::string::npos; start = dot + 1) {
        parts.push_back(version.substr(start, dot - start));
    }
    parts.push_back(version.substr(start));
    EXPECT_EQ(parts.size(), 4u) << version;
    parts.resize(4);
    return "unique=\"" + model + "\"\nmajorversion=\"" + parts[0] + "\"\nminorversion=\"" + parts[1] +
           "\"\nbuildphase=\"" + parts[2] + "\"\nbuildnumber=\"" + parts[3] + "\"\n";
}

// A message pattern: '#' stands for the source line.
inline std::regex Pattern(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '#') {
            out += "\\d+";
        } else if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    return std::regex(out);
}

// A junior appliance (the smallest flash) made by velq-sim, with the
// package folder "upd@te" on its volume and plenty of room on /writeable.
class AnalysisTest : public ::testing::Test {
protected:
    AnalysisTest() : box_({"--board", "junior", "--version", "2.0.3.500"}), root_(box_.Root()) {
        box_.EnterRoot();
        ::mkdir(Path("/volume1/upd@te").c_str(), 0755);
        ::mkdir(Path("/sim").c_str(), 0755);
        SetFreeSpace("104857600");
        ::unlink(Path("/var/log/messages").c_str());
        UPDTIResetRunState();
        std::snprintf(gszUpdateDir, sizeof gszUpdateDir, "%s", Path("/volume1/upd@te").c_str());
    }
    ~AnalysisTest() override { UPDTIResetRunState(); }

    std::string Path(const std::string& appliancePath) const { return box_.Path(appliancePath); }
    std::string Package(const std::string& name) const { return Path("/volume1/upd@te/" + name); }
    void SetFreeSpace(const std::string& answer) const {
        WriteFile(Path("/sim/statfs"), "/writeable " + answer + "\n");
    }

    void Install(const std::string& model, const std::string& version) const {
        WriteFile(Path("/etc.defaults/VERSION"), VersionFile(model, version));
        for (const char* info : {"/etc.defaults/velqinfo.conf", "/etc/velqinfo.conf"}) {
            WriteFile(Path(info), "unique=\"" + model + "\"\ndefaultfs=\"ext3\"\n");
        }
    }
    void Offer(const std::string& model, const std::string& version) const {
        WriteFile(Package("VERSION"), VersionFile(model, version));
    }

    // The analysis's own diagnostics, in order.
    std::vector<std::string> Messages() const {
        std::vector<std::string> out;
        std::string log = ReadFile(Path("/var/log/messages"));
        for (size_t start = 0; start < log.size();) {
            size_t end = log.find('\n', start);
            if (end == std::string::npos) end = log.size();
            std::string line = log.substr(start, end - start);
            start = end + 1;
            size_t body = line.find("]: ");
            if (body == std::string::npos) continue;
            line = line.substr(body + 3);
            if (line.starts_with("ErrUPDTIAnalyze") || line.starts_with("updater/analysis")) out.push_back(line);
        }
        return out;
    }
    void ExpectMessages(const std::vector<std::string>& expected) const {
        std::vector<std::string> got = Messages();
        ASSERT_EQ(got.size(), expected.size()) << ::testing::PrintToString(got);
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_TRUE(std::regex_match(got[i], Pattern(expected[i]))) << got[i] << "\n vs " << expected[i];
        }
    }

    // The texts of the update log's lines.
    std::vector<std::string> History() const {
        std::vector<std::string> out;
        std::string log = ReadFile(Path("/var/log/velqupdate.log"));
        for (size_t start = 0; start < log.size();) {
            size_t end = log.find('\n', start);
            if (end == std::string::npos) end = log.size();
            std::string line = log.substr(start, end - start);
            start = end + 1;
            size_t tab = line.find('\t');
            out.push_back(tab == std::string::npos ? "(no tab) " + line : line.substr(tab + 1));
        }
        return out;
    }

    TempDir dir_;  // files outside the appliance
    velq::test::Appliance box_;
    std::string root_;
};

}  // namespace velq::test::analysis_fixture
