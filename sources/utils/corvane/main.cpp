// corvane: converts a game save between its unpacked and packed forms.
#include "run.h"

int main(int argc, char** argv)
{
    return corvane::run_corvane(argc, argv);
}
