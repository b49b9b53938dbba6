"""Benchmark of quarvel against the peer JSON libraries: time per call, ratios, memory.

Run with ./dev bench [--quick] [--filter SUBSTR] [--rounds N] (python -m bench from the project
root). Each case is a set of one-call functions, one per library, on the same input: dumps
(compact and indented) and loads (from bytes and from str) of each document, dumps of numpy
arrays, and a command line run as a subprocess. The libraries take turns within every round so
that slow drift of a shared machine falls on all of them alike; every sample is taken with the
garbage collector in its default state and again with it off. The large document is measured
apart, one call per fresh process in three rounds of turned order: resident-set growth, minor
page faults and time, each the median of its rounds.

A last case measures throughput: the same dumps and loads run by 2 threads sharing the main
interpreter's GIL and by 2 threads each in its own sub-interpreter, which has its own GIL.

Results go to the terminal as Markdown tables and to build/bench/ as JSON, Markdown and a PNG.
"""
