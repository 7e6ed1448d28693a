#!/usr/bin/env python3
"""Writes SQL (COPY) that fills documents and units with a generated corpus for the search
benchmark, with a fixed seed, for psql:

  search_corpus.py [UNITS] [--documents N] [--seed N] [--questions FILE] | psql -v ON_ERROR_STOP=1 ...

UNITS defaults to 1,000,000; documents to one per 500 units. Documents get titles and
numbers from a legal vocabulary and sizes that vary widely; their units form chapters,
articles and the articles' numbered paragraphs, 20 to 120 words each. Words follow a
Zipf-like law (rank r drawn with a probability about 1/r) over about 50,000 words: function
words first, then common legal words, then every word of the questions (FILE, default the
development questions) and more legal words spread over all ranks, so that some question
words are common and others rare, and generated words for the rest. Only documents and
units are written: the triggers index them as an ingest would, and no facts are made.
"""
import argparse
import bisect
import itertools
import json
import math
import os
import random
import re
import sys
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
VOCABULARY = 50_000
CHUNK = 50_000  # units per COPY, so that one statement's queued trigger events stay bounded

FUNCTION_WORDS = """the of and to in a or be shall by any such for that this with as on is which may not
an other under if are from at all its no it has been have person where his her their any each
upon within without into than only those these who whom""".split()

# The most frequent content words of legislation, placed right after the function words.
COMMON_LEGAL = """article section paragraph provision provisions law act regulation authority court
state person persons right rights obligation obligations public order notice period time case
cases application decision accordance referred subject date member members competent procedure
purpose purposes information measures requirements applicable relevant necessary party parties
contract agreement service services property employer employee payment fee tax liability
government minister office officer commission committee council report question condition
conditions use copy work terms general national within following respect include including""".split()

# Further legal words, spread over all ranks together with the questions' words.
MORE_LEGAL = """abandon abatement abduction abrogate absolve abstain accession accomplice accrue
acquit acquittal adjourn adjudicate administrator admissible adoption adultery affidavit
aggravated alimony allegation allege amend amendment annul annulment appeal appellant
appellate appendix apportion appraisal arbitration arbitrator arrears arrest arson assault
assent assignee assignment attest attorney auction audit bail bailiff bankrupt bankruptcy
bargain beneficiary bequest bigamy binding bond breach bribery burden burglary bylaw
capacity caveat certiorari cessation charter chattel citation civil claimant clause codicil
cohabitation collateral collusion commence commencement compensation complainant compliance
concession condemn conduct confiscate consent consideration consignment constitution
constitutional contempt contravene contravention conveyance conviction copyright coroner
corporation counsel counterclaim covenant creditor criminal custody damages debtor decree
deed default defamation defendant delegate deposition deposit detention devolve dismissal
dispute dissolution domicile dowry duress easement ejectment embezzlement eminent encumbrance
enforce enforcement enact enactment endorsement entitlement equity escrow estate estoppel
eviction evidence exemption executor expropriation extradition felony fiduciary fine
foreclosure forfeiture forgery fraud garnishment grantor guarantee guarantor guardian
habeas hearing heir homicide immunity impeachment imprisonment indemnity indictment
infringement inheritance injunction insolvency inspection instrument interrogatory intestate
judgment judiciary jurisdiction juror jury landlord larceny lease legislation legislature
lessee lessor levy libel licence licensee lien litigation magistrate malpractice mandate
manslaughter mediation merger misdemeanour mortgage mortgagee negligence notary nuisance
oath objection offence offender ombudsman ordinance ownership pardon parole partnership
patent penalty perjury petition plaintiff plea pledge precedent prejudice premises probate
probation proceedings prosecution prosecutor proxy quorum ratify ratification receivership
recital recourse redress refund registrar registry remand remedy repeal rescind rescission
residence restitution retainer revocation revoke royalty sanction search seizure sentence
settlement severance slander solicitor sovereign statute statutory stipulation subpoena
subrogation subsidiary summons surety surrender tenancy tenant testament testator testimony
title tort treaty trespass tribunal trust trustee usufruct vacate verdict void voidable
waiver ward warrant warranty will witness writ zoning employment wages dismissal holiday
overtime pension insurance safety pollution waste emission water energy vehicle driver
transport customs tariff import export competition consumer credit loan bank securities
shareholder dividend director company insolvency procurement tender subsidy grant health
medical patient pharmacy school education teacher student child children parent family
marriage divorce asylum refugee citizenship nationality visa passport border police prison
election vote ballot referendum parliament assembly budget audit accounts treasury""".split()

SUBJECTS = """Employment|Labour Relations|Occupational Safety|Consumer Protection|Consumer Credit|
Data Protection|Road Traffic|Public Procurement|Waste Management|Water Resources|Environmental Protection|
Civil Procedure|Criminal Procedure|Criminal Code|Family Law|Inheritance|Land Registration|Urban Planning|
Building Works|Energy Market|Electricity Supply|Gas Supply|Telecommunications|Postal Services|Banking|
Insurance Contracts|Securities Markets|Company Law|Insolvency|Competition|State Aid|Customs|Value Added Tax|
Income Tax|Excise Duties|Social Security|Pensions|Health Care|Medicinal Products|Food Safety|Animal Health|
Plant Protection|Fisheries|Forestry|Mining|Public Health|Education|Higher Education|Vocational Training|
Copyright|Patents|Trade Marks|Industrial Designs|Electronic Commerce|Electronic Signatures|Archives|
Cultural Heritage|Local Government|Elections|Political Parties|Public Service|Police|Prisons|Asylum|
Nationality|Foreign Nationals|Border Control|Firearms|Civil Aviation|Maritime Transport|Railways|
Public Transport|Tenancy|Housing|Cooperatives|Associations|Foundations|Notaries|Legal Aid|Courts|
Administrative Procedure|Access to Information|Statistics|Accounting|Audit|Public Finance|Budget""".replace("\n", "").split("|")

KINDS = [("{} Act", "law"), ("{} Code", "code"), ("Regulation on {}", "regulation"),
         ("Decree on {}", "decree"), ("Directive on {}", "directive"), ("Ordinance on {}", "ordinance"),
         ("{} (Amendment) Act", "law")]

ONSETS = ["b", "c", "d", "f", "g", "h", "l", "m", "n", "p", "r", "s", "t", "v", "br", "cr", "dr", "gr",
          "pl", "pr", "st", "tr", "ch", "sh", "th", "qu"]
VOWELS = ["a", "e", "i", "o", "u", "ea", "io", "ai"]
CODAS = ["", "", "n", "r", "s", "t", "l", "nt", "rd", "st", "x"]
ENDINGS = ["", "", "ion", "ment", "ance", "ity", "al", "ive", "ure", "ory", "ant"]


def question_words(path):
    try:
        with open(path) as f:
            questions = json.load(f)
    except OSError:
        return []
    words = set()
    for q in questions:
        words.update(re.findall(r"[a-z]{3,}", q["q"].lower()))
    return sorted(words)


def vocabulary(rng, questions):
    """Words by rank, most frequent first."""
    ranked = list(dict.fromkeys(FUNCTION_WORDS))
    common = [w for w in dict.fromkeys(COMMON_LEGAL) if w not in ranked]
    rng.shuffle(common)
    ranked += common
    taken = set(ranked)
    spread = sorted(set(MORE_LEGAL + questions) - taken)
    rng.shuffle(spread)
    slots = [None] * VOCABULARY
    slots[: len(ranked)] = ranked
    # Log-uniform ranks: as many of these words among ranks 300-3,000 as among 3,000-30,000.
    low, high = math.log(len(ranked) + 1), math.log(VOCABULARY)
    for w in spread:
        r = int(math.exp(rng.uniform(low, high)))
        while r < VOCABULARY and slots[r] is not None:
            r += 1
        if r >= VOCABULARY:
            r = slots.index(None)
        slots[r] = w
        taken.add(w)
    for i in range(VOCABULARY):
        while slots[i] is None:
            w = "".join(rng.choice(ONSETS) + rng.choice(VOWELS) + rng.choice(CODAS)
                        for _ in range(rng.choice((1, 2, 2, 2, 3)))) + rng.choice(ENDINGS)
            if len(w) >= 4 and w not in taken:
                slots[i] = w
                taken.add(w)
    return slots


def document_sizes(rng, units, documents):
    weights = [rng.lognormvariate(0, 1) for _ in range(documents)]
    scale = (units - documents) / sum(weights)
    sizes = [1 + int(w * scale) for w in weights]
    order = sorted(range(documents), key=lambda i: -weights[i])
    for i in itertools.islice(itertools.cycle(order), units - sum(sizes)):
        sizes[i] += 1
    return sizes


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("units", nargs="?", type=int, default=1_000_000)
    ap.add_argument("--documents", type=int)
    ap.add_argument("--seed", type=int, default=20261217)
    ap.add_argument("--questions", default=os.path.join(HERE, "..", "tests", "quality", "search_eval", "questions.json"))
    args = ap.parse_args()
    units = max(1, args.units)
    documents = min(units, args.documents or max(1, round(units / 500)))
    rng = random.Random(args.seed)

    def new_id():
        return str(uuid.UUID(int=rng.getrandbits(128), version=4))

    words = vocabulary(rng, question_words(args.questions))
    cum = list(itertools.accumulate(1 / r for r in range(1, len(words) + 1)))
    total = cum[-1]
    choose = rng.random

    def text():
        n = rng.randint(20, 120)
        picked = [words[bisect.bisect(cum, choose() * total)] for _ in range(n)]
        out = []
        i = 0
        while i < n:
            k = min(n - i, rng.randint(6, 22))
            sentence = picked[i : i + k]
            sentence[0] = sentence[0].capitalize()
            if k > 10 and rng.random() < 0.4:
                sentence[k // 2] += ","
            out.append(" ".join(sentence) + ".")
            i += k
        return " ".join(out)

    out = sys.stdout
    out.write("SET client_min_messages = warning;\n")
    doc_ids = [new_id() for _ in range(documents)]
    out.write("COPY documents (id, title, type, number, year, authority, status) FROM stdin;\n")
    for d in doc_ids:
        subject = rng.choice(SUBJECTS)
        pattern, kind = rng.choice(KINDS)
        year = rng.randint(1950, 2025)
        number = f"{rng.randint(1, 250)}/{year}" if rng.random() < 0.8 else f"No. {rng.randint(1, 999)}"
        authority = rng.choice(["Parliament", "Government", "Ministry of Justice", "Ministry of Finance", "\\N"])
        out.write(f"{d}\t{pattern.format(subject)}\t{kind}\t{number}\t{year}\t{authority}\tactive\n")
    out.write("\\.\n")

    rows = []

    def flush():
        if rows:
            out.write("COPY units (id, document_id, level, code, text, parent_id, order_index) FROM stdin;\n")
            out.write("".join(rows))
            out.write("\\.\n")
            rows.clear()

    for d, size in zip(doc_ids, document_sizes(rng, units, documents)):
        order = 0
        chapter = article = paragraph = 0
        chapter_id = article_id = None
        paragraphs_left = 0
        while order < size:
            order += 1
            uid = new_id()
            if chapter_id is None or (paragraphs_left == 0 and rng.random() < 0.12):
                chapter += 1
                level, code, parent = "chapter", str(chapter), "\\N"
                chapter_id = uid
                paragraphs_left = 0
            elif paragraphs_left > 0:
                paragraphs_left -= 1
                paragraph += 1
                level, code, parent = "paragraph", f"{article}({paragraph})", article_id
            else:
                article += 1
                level, code, parent = "article", str(article), chapter_id
                article_id = uid
                paragraphs_left = rng.choice([0, 0, 0, 2, 2, 3, 4])
                paragraph = 0
            rows.append(f"{uid}\t{d}\t{level}\t{code}\t{text()}\t{parent}\t{order}\n")
            if len(rows) >= CHUNK:
                flush()
    flush()


if __name__ == "__main__":
    main()
