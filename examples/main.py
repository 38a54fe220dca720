# The example program: adds up lists of numbers in a worker thread, then checks the totals.
# A negative total raises an exception that nothing catches.
import threading

import helpers


class Job(object):
    def __init__(self, values):
        self.values = values
        self.total = None
        self.done = threading.Condition()


def worker(job):
    with job.done:  # the main thread waits in done.wait() until notify()
        job.total = helpers.total(job.values)
        job.done.notify()


def in_thread(values):
    job = Job(values)
    thread = threading.Thread(target=worker, args=(job,), name="worker")
    with job.done:
        thread.start()
        job.done.wait()
    thread.join()
    return job.total


def main():
    totals = []
    for values in ([1, 2, 3], [4, -9]):
        totals.append(in_thread(values))
    print("totals: %s" % totals)
    for amount in totals:
        helpers.check(amount)
    print("all checked")


if __name__ == "__main__":
    main()
