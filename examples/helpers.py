# The second module of the example program.


def total(values):
    result = 0
    for value in values:
        result += value
    return result


def check(amount):
    if amount < 0:
        raise ValueError("negative amount: %d" % amount)
    return amount
