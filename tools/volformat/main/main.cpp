// volformat: formats a block device as FAT16 or FAT32.
#include "tools/volformat/VolformatProgram.h"

int main(int argc, char** argv) { return static_cast<int>(volformat::Run(argc, argv)); }
