// `velq-sim map`: the flash's model read, drawn, and the picture written to
// its file.
#include "sim/flash_map.hpp"

#include <cerrno>
#include <cstring>

#include "platform/replace.hpp"
#include "sim/flash_map_drawing.hpp"
#include "sim/flash_map_model.hpp"

namespace velq::sim {

bool DrawFlashMap(const std::string& root, std::string* out, std::string* error) {
    flashmap::FlashModel model;
    if (!flashmap::ReadModel(root, &model, error)) return false;
    *out = flashmap::Draw(model, root);
    return true;
}

bool WriteFlashMap(const std::string& root, const std::string& file, std::string* error) {
    std::string svg;
    if (!DrawFlashMap(root, &svg, error)) return false;
    size_t slash = file.rfind('/');
    std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        *error = file + " names a folder, not a file";
        return false;
    }
    // A temporary of our own beside FILE (a fixed name could be somebody
    // else's file there), renamed over whatever entry FILE is, a link
    // included. A picture that is new is made as the user's umask says.
    platform::Replacement picture(file, "", platform::ReplaceMode::KeepOrUmask(),
                                  platform::Replacement::OnFailure::kRemoveTemporary, platform::PathKind::kHost);
    if (!picture.Create() || !picture.Write(svg) || !picture.Commit()) {
        *error = "cannot write " + file + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace velq::sim
