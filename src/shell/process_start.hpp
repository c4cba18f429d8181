#pragma once

namespace morvik {

// The launcher's entry: the catalog restore helper, the headless runner, or the launcher itself.
int launcher_main(int argc, char** argv);

}  // namespace morvik
