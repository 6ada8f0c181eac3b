"""What the agreement tests share: the runs of several seeds summed up."""
import math


def across_seeds(runs):
    """Each quantity's mean over the runs (dicts of one value per quantity)
    and the standard error of that mean, from the runs' spread."""
    summary = {}
    for q in runs[0]:
        values = [run[q] for run in runs]
        mean = sum(values) / len(values)
        sd = math.sqrt(sum((v - mean) ** 2 for v in values) / (len(values) - 1))
        summary[q] = (mean, sd / math.sqrt(len(values)))
    return summary
