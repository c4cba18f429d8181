#include "shell/process_start.hpp"

int main(int argc, char** argv) { return morvik::launcher_main(argc, argv); }
