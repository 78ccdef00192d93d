/*
 * Program entry point: hands the arguments to run, which never returns.
 */
#include "app/run.h"

int main(int argc, char** argv) { quorvane::app::run(argc, argv); }
